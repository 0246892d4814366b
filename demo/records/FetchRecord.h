// The one way a fetch fills a record: the operation writes into a fresh record
// (zeros, empty texts), its texts land in BStr owners that release them on
// every path, and only when it succeeded are the texts copied into their
// fields and the record handed over. On failure the caller's record is left
// as it was and the result is returned.
#pragma once

#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

#include <QString>

#include "BStr.h"

namespace pomra::records {

// The text outputs of one operation, each bound to the record field it fills.
class TextOutputs {
 public:
  // The output parameter for `field`.
  BSTR* into(QString& field) {
    fields_.push_back(&field);
    return owners_.emplace_back().out();
  }
  void copyToFields() {
    for (std::size_t i = 0; i < fields_.size(); ++i) *fields_[i] = owners_[i].toQString();
  }

 private:
  std::vector<QString*> fields_;
  std::deque<BStr> owners_;  // a deque: the addresses handed out stay valid
};

// `call(record, texts)` makes the library call and returns its result.
template <class Record, class Call>
int32_t fetchRecord(Record& record, Call call) {
  Record filled;
  TextOutputs texts;
  const int32_t res = call(filled, texts);
  if (res != 0) return res;
  texts.copyToFields();
  record = std::move(filled);
  return 0;
}

}  // namespace pomra::records
