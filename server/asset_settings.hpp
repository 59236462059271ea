#pragma once

#include <string>
#include <string_view>

namespace quorvel {

// The root URL the widget page loads its stylesheet and script bundle from;
// always ends in "/". Set once by start-up before the listeners start.
extern std::string AssetsRoot;

// The operator's stylesheet, appended to the built-in one; empty when none
// was given. Set once by start-up before the listeners start.
extern std::string CustomCSSData;

// The assets URL with "/" appended when it is empty or does not end in "/".
std::string NormaliseAssetsUrl(std::string_view url);

}  // namespace quorvel
