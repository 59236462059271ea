#pragma once

#include <string>
#include <string_view>

namespace quorvel {

// Process-wide values of the asset server, written once by start-up before
// any listener runs and only read afterwards.

// The root URL the widget page loads its stylesheet and script from; always
// ends in "/".
extern std::string AssetsRoot;

// The operator's stylesheet, appended to the built-in one.
extern std::string CustomCSSData;

// Appends "/" unless the URL already ends in one ("" gives "/").
std::string NormaliseAssetsUrl(std::string_view url);

}  // namespace quorvel
