// The implementation behind every exported operation of PomraClient.dll, one
// function per entry point that the demo calls, declared from the one list.
// Entry points that the demo never calls answer "not supported" in Exports.cpp.
#pragma once

#include <cstdint>

#include "olestr.h"

namespace pomra::library {
#define POMRA_OPERATION(Ret, Name, Params, Args) Ret Name Params;
#define POMRA_UNSUPPORTED(Name)
#include "pomra_entry_points.h"
}  // namespace pomra::library
