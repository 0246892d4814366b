// A stand-in client library for the binding's tests, built into real shared
// objects from this one source: complete, or (with FAKE_WITHOUT_FLASHLEDS)
// lacking exactly one entry point that the demo never calls.
#include <cstdint>

#include "olestr.h"

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

#ifdef FAKE_WITHOUT_FLASHLEDS
// The entry point is still compiled, under another name, so nothing else moves.
#define FlashLEDS FlashLEDS_left_out
#endif

// Every operation answers this code, so a test can tell the fake from the real library.
constexpr int32_t kFakeResult = 4242;

#pragma GCC diagnostic ignored "-Wunused-parameter"
#define POMRA_OPERATION(Ret, Name, Params, Args) \
  FAKE_EXPORT Ret Name Params { return Ret(kFakeResult); }
#define POMRA_UNSUPPORTED(Name) \
  FAKE_EXPORT int32_t Name() { return kFakeResult; }
#include "pomra_entry_points.h"
