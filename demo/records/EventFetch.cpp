#include "EventFetch.h"

#include "FetchRecord.h"

namespace pomra::records {

namespace {

// The argument for an output parameter: the field's address, a text's through its owner.
template <class T>
T* output(T& field, TextOutputs&) {
  return &field;
}
BSTR* output(QString& field, TextOutputs& texts) { return texts.into(field); }

template <class Fn, class... Outputs>
int32_t call(Fn reader, Outputs*... outputs) {
  return reader(outputs...);
}

}  // namespace

// Each reader is called with its record's fields, in the order and with the names of its
// parameters.
#define POMRA_FETCH_ARGUMENT(r, index, parameter) , output(r.parameter, texts)
#define POMRA_FETCH(Type, Ret, Name, Params, Args)                                          \
  int32_t fetchEvent(TPomraClient& lib, Name##Record& event) {                              \
    return fetchRecord(event, [&](Name##Record& r, TextOutputs& texts) {                    \
      return call(lib.Name POMRA_RECORDS_EACH(POMRA_FETCH_ARGUMENT, r, Args));              \
    });                                                                                     \
  }
#define POMRA_OPERATION(Ret, Name, Params, Args)
#define POMRA_UNSUPPORTED(Name)
#include "pomra_entry_points.h"

}  // namespace pomra::records
