// Result codes as a C++ enum, from the one list.
#pragma once

#include <cstdint>

namespace pomra {

enum class Result : int32_t {
#define POMRA_RESULT(Code, Name, Text) Name = Code,
#include "pomra_result_codes.h"
};

constexpr int32_t code(Result r) { return static_cast<int32_t>(r); }

// The explanation of a result code, UTF-8; null for a code outside the table.
inline const char* resultText(int32_t res) {
  switch (res) {
#define POMRA_RESULT(Code, Name, Text) \
  case Code:                           \
    return Text;
#include "pomra_result_codes.h"
  }
  return nullptr;
}

}  // namespace pomra
