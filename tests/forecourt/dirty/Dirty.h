// A source that breaks the forecourt's rules, for the check of its includes.
#pragma once

#include <vector>
#include "Forecourt.h"
inline int first(const std::vector<int>& v) { return v[0]; }  // [ ; ]]
#include <nlohmann/json.hpp>

#include "Server.h"
