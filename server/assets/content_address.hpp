#pragma once

#include <array>
#include <initializer_list>
#include <string>
#include <string_view>

namespace quorvel {

// Names that carry a digest of the bytes served under them. Different bytes
// get a different name, so a browser or a cache in front may keep what it got
// under such a name for good. The widget page refers to its stylesheet and its
// script by these names: a page fetched after an upgrade asks for the new
// files, while the files themselves never need revalidating.
//
// The same names are given to copies in the built-in file set when it is
// embedded (cmake/embed_assets.cmake), so that the extracted assets hold them
// for a CDN; both places form them by the rule below.

// The files the widget page refers to by content-addressed names.
inline constexpr std::array<std::string_view, 2> kContentAddressedFiles = {"css/style.css", "js/application.js"};

// The first 8 bytes of the SHA-256 digest of the parts, one after the other,
// as 16 lower-case hexadecimal digits.
std::string ContentDigest(std::initializer_list<std::string_view> parts);

// `name` with "." and the digest put before its extension:
// ("css/style.css", d) gives "css/style.<d>.css"; a name without an extension
// gets them at its end.
std::string ContentAddressedName(std::string_view name, std::string_view digest);

// Whether `name` is a content-addressed name for `digest`.
bool CarriesDigest(std::string_view name, std::string_view digest);

// The part of the name from its last "." on, unless a "/" follows it
// ("js/application.js.map" gives ".map"); empty when there is none.
std::string_view FileExtension(std::string_view name);

}  // namespace quorvel
