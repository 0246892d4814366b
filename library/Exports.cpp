// The exports of PomraClient.dll: every entry point of the list and nothing
// else. On Windows they use stdcall, the maker's convention (the same as the C
// one on x86-64), and the module-definition file exports them under their
// plain names; elsewhere they are the only symbols left visible.
//
// Every output parameter must be the address of a variable: an entry point
// given a null one writes nothing, calls nothing and answers InvalidParameter,
// checked here once for every entry point of the list.
#include "Library.h"
#include "pomra_codes.h"

#if defined(_WIN32)
#define POMRA_EXPORT extern "C"
#define POMRA_STDCALL __stdcall
#else
#define POMRA_EXPORT extern "C" __attribute__((visibility("default")))
#define POMRA_STDCALL
#endif

#define POMRA_OPERATION(Ret, Name, Params, Args)                                                     \
  POMRA_EXPORT Ret POMRA_STDCALL Name Params {                                                       \
    if (pomra::library::anyNullOutput Args) return pomra::library::nullOutputResult<Ret>();          \
    return pomra::library::Name Args;                                                                \
  }
#define POMRA_UNSUPPORTED(Name) \
  POMRA_EXPORT int32_t POMRA_STDCALL Name() { return pomra::code(pomra::Result::NotSupported); }
#include "pomra_entry_points.h"
