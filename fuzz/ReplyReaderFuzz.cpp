// The library's reader of call replies, on any line a server could send: it
// must answer Ours, Late or Bad without crashing, and write outputs only for a
// reply that is ours and succeeds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "Messages.h"
#include "Outputs.h"

using namespace pomra::library;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  // One output of every kind, as GetPumpPropertiesEx and friends ask for them.
  int16_t i16 = 0;
  int32_t i32 = 0;
  int64_t i64 = 0;
  double f64 = 0;
  BSTR text = nullptr;
  std::string session;
  Outputs outputs;
  outputs.add("pCount", &i32);
  outputs.add("pSide", &i16);
  outputs.add("pTag", &i64);
  outputs.add("pPrice", &f64);
  outputs.add("pName", &text);
  outputs.add("Session", &session);
  int32_t result = -1;
  const ReplyKind kind = readReply(line, 7, outputs, result);
  if (kind != ReplyKind::Ours && text != nullptr) __builtin_trap();  // written for a reply not ours
  SysFreeString(text);
  return 0;
}
