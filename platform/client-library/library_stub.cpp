// Placeholder answers until the operations talk to the server.
#include <cstring>
#include <string>

#include "library.h"
#include "pomra_codes.h"

namespace pomra::library {
namespace {
void putUtf8(BSTR* variable, const char* utf8) {
  std::u16string text;
  for (const char* p = utf8; *p; ++p) text.push_back(static_cast<unsigned char>(*p));
  SysFreeString(*variable);
  *variable = SysAllocStringLen(text.data(), static_cast<uint32_t>(text.size()));
}
constexpr int32_t kNotConnected = code(Result::NotConnected);
}  // namespace

int32_t DllVersion(BSTR* pName) {
  putUtf8(pName, "PomraClient 1.0.0");
  return 0;
}
void ResultString(BSTR* text, int32_t Res) {
  const char* known = resultText(Res);
  putUtf8(text, known ? known : "codigo desconhecido");
}

// Every other operation fails as if no logon had taken place.
#pragma GCC diagnostic ignored "-Wunused-parameter"
#define DllVersion DllVersion_defined_above
#define ResultString ResultString_defined_above
#define POMRA_OPERATION(Ret, Name, Params, Args) \
  Ret Name Params { return Ret(kNotConnected); }
#define POMRA_UNSUPPORTED(Name)
#include "pomra_entry_points.h"
#undef DllVersion
#undef ResultString

}  // namespace pomra::library
