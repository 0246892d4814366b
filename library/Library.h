// The implementation behind every exported operation of PomraClient.dll, one
// function per entry point that the demo calls, declared from the one list.
// Entry points that the demo never calls answer "not supported" in Exports.cpp.
#pragma once

#include <cstdint>
#include <type_traits>

#include "olestr.h"
#include "pomra_codes.h"

namespace pomra::library {
#define POMRA_OPERATION(Ret, Name, Params, Args) Ret Name Params;
#define POMRA_UNSUPPORTED(Name)
#include "pomra_entry_points.h"

// An output parameter is the address of the caller's variable; the one input
// that is a pointer is a text (BSTR), whose null is the empty text.
template <typename T>
inline constexpr bool isOutput = std::is_pointer_v<T> && !std::is_same_v<T, BSTR>;

// Whether any output parameter among `args` is a null address.
template <typename... A>
constexpr bool anyNullOutput(A... args) {
  return ([](auto arg) {
    if constexpr (isOutput<decltype(arg)>) {
      return arg == nullptr;
    } else {
      return false;
    }
  }(args) || ...);
}

// What an entry point answers when an output is a null address: it has done
// nothing at all. An entry point without a result code just returns.
template <typename Ret>
constexpr Ret nullOutputResult() {
  if constexpr (!std::is_void_v<Ret>) return code(Result::InvalidParameter);
}
}  // namespace pomra::library
