// The page, its style and its script, built into the program from web/.
#pragma once

#include <span>
#include <string_view>

namespace pomra::server::panel {

struct Asset {
  std::string_view path;         // the file's name in web/, e.g. "panel.js"
  std::string_view contentType;  // e.g. "text/javascript; charset=utf-8"
  std::string_view body;
};

std::span<const Asset> panelAssets();

}  // namespace pomra::server::panel
