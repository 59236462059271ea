/*
 * Finds a cookie by walking the Cookie headers and comparing trimmed names exactly, case included;
 * the result is a view into the request's header storage and must not outlive it.
 */
#include "server/net/cookie_header.hpp"

namespace quorvel {

namespace {

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<std::string_view> CookieValue(const RequestMessage& req, std::string_view name) {
  const auto [first, last] = req.equal_range(boost::beast::http::field::cookie);
  for (auto it = first; it != last; ++it) {
    std::string_view list = it->value();
    while (!list.empty()) {
      const size_t semi = list.find(';');
      const std::string_view pair = Trim(list.substr(0, semi));
      // Moved on before the pair is judged, so the continue below cannot meet the same pair again.
      list = semi == std::string_view::npos ? std::string_view() : list.substr(semi + 1);
      // Only the first "=" splits: "a=b=c" has the value "b=c".
      const size_t eq = pair.find('=');
      if (eq == std::string_view::npos || Trim(pair.substr(0, eq)) != name) continue;
      std::string_view value = Trim(pair.substr(eq + 1));
      // The size check keeps a lone quote from counting as both ends.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return value;
    }
  }
  return std::nullopt;
}

}  // namespace quorvel
