// Types of the client library's C interface, and the function-pointer type of
// every entry point (PomraApi::Name_fn), from the one list.
#pragma once

#include <cstdint>

#include "olestr.h"

namespace pomra::api {
#define POMRA_OPERATION(Ret, Name, Params, Args) using Name##_fn = Ret(*) Params;
#define POMRA_UNSUPPORTED(Name) using Name##_fn = int32_t (*)();
#include "pomra_entry_points.h"

// Every entry-point name, in the order of the list.
inline constexpr const char* kEntryPointNames[] = {
#define POMRA_OPERATION(Ret, Name, Params, Args) #Name,
#define POMRA_UNSUPPORTED(Name) #Name,
#include "pomra_entry_points.h"
};
inline constexpr int kEntryPointCount = sizeof(kEntryPointNames) / sizeof(kEntryPointNames[0]);
}  // namespace pomra::api
