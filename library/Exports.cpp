// The exports of PomraClient.dll: every entry point of the list, with the C
// calling convention and nothing else visible.
#include "Library.h"
#include "pomra_codes.h"

#define POMRA_EXPORT extern "C" __attribute__((visibility("default")))

#define POMRA_OPERATION(Ret, Name, Params, Args) \
  POMRA_EXPORT Ret Name Params { return pomra::library::Name Args; }
#define POMRA_UNSUPPORTED(Name) \
  POMRA_EXPORT int32_t Name() { return pomra::code(pomra::Result::NotSupported); }
#include "pomra_entry_points.h"
