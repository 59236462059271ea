/*
 * Turns visitor frames into commands, and builds the lines and JSON frames that go back. Reading
 * never fails: an unknown command becomes kUnknown and an unknown feature is skipped, leaving the
 * decision to the caller. The builders of sealed frames pass on the error when sealing or encoding
 * fails. No state is kept between calls; session, number and tag come from the caller.
 */
#include "server/relay/visitor_protocol.hpp"

#include "core/base64.hpp"
#include "core/json_writer.hpp"
#include "core/sealed_text.hpp"

namespace quorvel {

VisitorCommand ReadVisitorCommand(std::string_view text) {
  // An empty frame counts as a message too. The argument stays empty for messages, so the caller
  // goes on with `text` itself.
  if (text.empty() || text.front() != '/') return {};
  const size_t start = text.find_first_not_of('/');
  const std::string_view rest = start == std::string_view::npos ? std::string_view() : text.substr(start);
  // Command words are matched exactly, colon included.
  for (const auto& [word, kind] : {std::pair{std::string_view("create:"), VisitorCommand::kCreate},
                                   std::pair{std::string_view("open:"), VisitorCommand::kOpen},
                                   std::pair{std::string_view("delete:"), VisitorCommand::kDelete},
                                   std::pair{std::string_view("features:"), VisitorCommand::kFeatures},
                                   std::pair{std::string_view("typing:"), VisitorCommand::kTyping}}) {
    // The argument is not checked here: "//open:a:b" gives kOpen with "a:b", while "/open" without
    // its colon gives kUnknown with "open".
    if (rest.starts_with(word)) return {kind, std::string(rest.substr(word.size()))};
  }
  return {VisitorCommand::kUnknown, std::string(rest)};
}

std::string SessionLine(const Session& session, std::span<const uint8_t> server_key, std::span<const uint8_t> salt) {
  return "/session:" + session.Id.String() + ":" + Base64Encode(server_key) + ":" + Base64Encode(salt) + ":" +
         std::to_string(session.SeqOut) + ":" + std::to_string(session.SeqInMax);
}

std::string DeletedLine(const Uuid& session) { return "/deleted:" + session.String(); }

VisitorFeatures ReadFeatures(std::string_view list) {
  VisitorFeatures features;
  // For "stream,,away" the empty name in the middle is ignored and both features are set. Names
  // are not trimmed, so " away" with a space is unknown.
  while (!list.empty()) {
    const size_t comma = list.find(',');
    const std::string_view name = list.substr(0, comma);
    if (name == "stream") features.Stream = true;
    if (name == "away") features.Away = true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return features;
}

std::string AwayLine(std::string_view text) { return "/away:" + std::string(text); }

std::string TypingLine(bool typing) { return typing ? "/typing:on" : "/typing:off"; }

Result<std::string> StreamPieceFrame(const Session& session, std::string_view text, bool whole, uint64_t seq,
                                     std::string_view tag) {
  Result<SealedText> sealed = SealText(session, text, seq, SealedKind::kStreamDelta);
  if (!sealed) return sealed.Err();
  return JsonWriter()
      .String("content", sealed->Content)
      .String("delta", whole ? "replace" : "append")
      .String("salt", sealed->SaltHex)
      .Uint("seq_num", seq)
      .String("session_id", session.Id.String())
      .String("stream", tag)
      .Finish();
}

Result<std::string> ReplyFrame(const Message& sealed, std::string_view stream_tag) {
  Result<std::string> json = sealed.ToJSON();
  if (!json || (sealed.Actions.empty() && stream_tag.empty())) return json;
  std::string frame = "{";
  if (!sealed.Actions.empty()) {
    // A reply with actions must carry its session, which is dereferenced here. The actions use the
    // message's own number; the kind tells the two sealings apart.
    Result<SealedText> actions = SealText(*sealed.Session, sealed.Actions, sealed.SeqNum, SealedKind::kReplyActions);
    if (!actions) return actions.Err();
    // The members keep the ascending order of their names.
    frame += "\"actions\":";
    AppendJsonString(frame, actions->Content);
    frame += ",\"actions_salt\":";
    AppendJsonString(frame, actions->SaltHex);
    frame += ',';
  }
  // Copies the members without their outer braces: {"content":"x"} with the tag "t" becomes
  // {"content":"x","stream":"t"}.
  frame.append(*json, 1, json->size() - 2);
  if (!stream_tag.empty()) {
    frame += ",\"stream\":";
    AppendJsonString(frame, stream_tag);
  }
  frame += '}';
  return frame;
}

}  // namespace quorvel
