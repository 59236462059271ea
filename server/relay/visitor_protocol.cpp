#include "server/relay/visitor_protocol.hpp"

#include "core/base64.hpp"

namespace quorvel {

VisitorCommand ReadVisitorCommand(std::string_view text) {
  if (text.empty() || text.front() != '/') return {};
  const size_t start = text.find_first_not_of('/');
  const std::string_view rest = start == std::string_view::npos ? std::string_view() : text.substr(start);
  // Command words are matched exactly, colon included.
  for (const auto& [word, kind] : {std::pair{std::string_view("create:"), VisitorCommand::kCreate},
                                   std::pair{std::string_view("open:"), VisitorCommand::kOpen},
                                   std::pair{std::string_view("delete:"), VisitorCommand::kDelete}}) {
    if (rest.starts_with(word)) return {kind, std::string(rest.substr(word.size()))};
  }
  return {VisitorCommand::kUnknown, std::string(rest)};
}

std::string SessionLine(const Session& session, std::span<const uint8_t> server_key, std::span<const uint8_t> salt) {
  return "/session:" + session.Id.String() + ":" + Base64Encode(server_key) + ":" + Base64Encode(salt) + ":" +
         std::to_string(session.SeqOut) + ":" + std::to_string(session.SeqInMax);
}

std::string DeletedLine(const Uuid& session) { return "/deleted:" + session.String(); }

}  // namespace quorvel
