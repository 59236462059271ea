#pragma once

#include <string_view>

namespace quorvel {

// The content type of a body that names none, judged from its first 512
// bytes the way browsers sniff (WHATWG MIME sniffing): markup, documents,
// images, audio and video, fonts and archives by their signatures; any other
// data without binary bytes is "text/plain; charset=utf-8", the rest
// "application/octet-stream".
std::string_view SniffContentType(std::string_view data);

}  // namespace quorvel
