// The generated C header against the library it declares: every declaration
// has exactly the entry point's type, and its text functions share the
// library's allocator, so a text from the library is released with the
// header's SysFreeString and a text from the header with the library's.
#include <gtest/gtest.h>

#include <string>
#include <type_traits>

#include "pomra_client.h"

#define POMRA_OPERATION(Ret, Name, Params, Args) \
  static_assert(std::is_same_v<decltype(&::Name), Ret(*) Params>, #Name " is declared with another type");
#define POMRA_UNSUPPORTED(Name) \
  static_assert(std::is_same_v<decltype(&::Name), int32_t (*)()>, #Name " is declared with another type");
#include "pomra_entry_points.h"

namespace {

std::string ascii(BSTR text) {
  std::string out;
  for (uint32_t i = 0; i < SysStringLen(text); ++i) out += static_cast<char>(text[i]);
  return out;
}

TEST(CHeaderTest, ATextFromTheLibraryIsReleasedWithTheHeadersSysFreeString) {
  BSTR name = nullptr;
  ASSERT_EQ(DllVersion(&name), POMRA_OK);
  EXPECT_EQ(ascii(name).rfind("PomraClient ", 0), 0u) << ascii(name);
  SysFreeString(name);
}

TEST(CHeaderTest, TheLibraryReleasesATextTheHeaderAllocatedWhenItReplacesIt) {
  const OLECHAR held[] = u"held";
  BSTR text = SysAllocStringLen(held, 4);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(SysStringLen(text), 4u);
  ResultString(&text, POMRA_EVENT_QUEUE_EMPTY);
  EXPECT_EQ(ascii(text), "Fila de eventos vazia");  // the held text released, not leaked
  SysFreeString(text);
}

TEST(CHeaderTest, TheHeadersTextFunctionsKeepTheBoundsOfTheLibrarysTexts) {
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  SysFreeString(nullptr);
  BSTR zeros = SysAllocStringLen(nullptr, 3);
  ASSERT_NE(zeros, nullptr);
  EXPECT_EQ(zeros[0], 0);
  EXPECT_EQ(zeros[3], 0);
  SysFreeString(zeros);
  EXPECT_EQ(SysAllocStringLen(nullptr, UINT32_MAX / 2), nullptr);
}

TEST(CHeaderTest, CallsWithoutALogonAnswerNotConnected) {
  int32_t count = -1;
  EXPECT_EQ(GetPumpsCount(&count), POMRA_NOT_CONNECTED);
  EXPECT_EQ(count, -1);
  EXPECT_EQ(ServerVersion(), POMRA_NOT_SUPPORTED);
}

}  // namespace
