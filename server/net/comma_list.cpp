/*
 * Cuts a list at its commas into views of the caller's text, which must outlive them.
 */
#include "server/net/comma_list.hpp"

namespace quorvel {

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::vector<std::string_view> SplitCommaList(std::string_view list) {
  std::vector<std::string_view> entries;
  while (true) {
    const size_t comma = list.find(',');
    entries.push_back(TrimBlanks(list.substr(0, comma)));
    // Checked after the push, so "a," gives "a" and an empty entry, and an empty list gives one
    // empty entry.
    if (comma == std::string_view::npos) return entries;
    list.remove_prefix(comma + 1);
  }
}

}  // namespace quorvel
