/*
 * Turns the text of a backend's frame into a checked BackendReply, and builds JSON in the other
 * direction. ParseBackendReply works in stages: it reads the raw frame, notes the session it
 * names, picks the kind, then checks content, session id, stream id and quick replies, and the
 * first check that fails ends it with an error. Nothing here keeps state between calls.
 */
#include "server/relay/backend_frames.hpp"

#include "core/json_writer.hpp"

namespace quorvel {

namespace {

// Characters (code points) of a text; a byte that is not UTF-8 counts as one.
size_t Characters(std::string_view text) {
  size_t count = 0;
  for (unsigned char c : text) {
    // A UTF-8 continuation byte has the form 10xxxxxx and is not counted: "é" is C3 A9, where C3
    // counts and A9 does not, so the result is 1.
    if ((c & 0xC0) != 0x80) ++count;
  }
  return count;
}

bool ValidStreamId(std::string_view id) {
  if (id.empty() || id.size() > kMaxStreamIdLength) return false;
  for (char c : id) {
    // Bytes from 0x80 up are refused whether char is signed or not: they are then either negative,
    // so below 0x20, or above 0x7E.
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

// An empty Status means that all replies passed. Lengths are in characters, so a label of 60
// two-byte letters is accepted although it takes 120 bytes.
Status CheckQuickReplies(const std::vector<QuickReply>& replies) {
  if (replies.size() > kMaxQuickReplies) {
    return Error("parsing Message: too many actions (" + std::to_string(replies.size()) + " > " +
                 std::to_string(kMaxQuickReplies) + ")");
  }
  for (const QuickReply& reply : replies) {
    const size_t label = Characters(reply.Label);
    if (label == 0 || label > kMaxQuickReplyLabel) {
      return Error("parsing Message: action label must be 1 to " + std::to_string(kMaxQuickReplyLabel) +
                   " characters");
    }
    const size_t value = Characters(reply.Value);
    if (value == 0 || value > kMaxQuickReplyValue) {
      return Error("parsing Message: action value must be 1 to " + std::to_string(kMaxQuickReplyValue) +
                   " characters");
    }
  }
  return std::nullopt;
}

}  // namespace

Result<BackendReply> ParseBackendReply(std::string_view text, std::optional<Uuid>* addressed) {
  Result<BackendFrame> frame = ReadBackendFrame(text);
  // Whom a refusal concerns is known whenever the frame names a session,
  // whichever check refuses it.
  if (addressed != nullptr) {
    // Done before any return, and before the frame's members are moved from. If the id is absent
    // or no UUID, `addressed` keeps the value the caller gave it.
    std::optional<std::string> named = frame ? std::optional(frame->SessionId) : ReadBackendSessionId(text);
    if (named) {
      if (Result<Uuid> id = ParseUuid(*named)) *addressed = *id;
    }
  }
  if (!frame) return frame.Err().Wrap("parsing Message JSON");
  using Kind = BackendReply::Kind;
  Kind kind = Kind::kReply;
  // The stream id decides first, so "typing" beside it is ignored, and so is "final" without it.
  // For example "typing" true with content "hi" is a plain reply.
  if (frame->StreamId) {
    kind = frame->Final.value_or(false) ? Kind::kFinal : Kind::kDelta;
  } else if (frame->Typing && frame->Content.empty()) {
    kind = Kind::kTyping;
  }
  // A piece of a stream may be empty (a model's token can be); whatever is
  // stored may not.
  if (frame->Content.empty() && (kind == Kind::kReply || kind == Kind::kFinal)) {
    return Error("parsing Message: content is empty");
  }
  Result<Uuid> id = ParseUuid(frame->SessionId);
  if (!id) return id.Err().Wrap("invalid session_id");
  if (frame->StreamId && !ValidStreamId(*frame->StreamId)) {
    return Error("parsing Message: stream_id must be 1 to " + std::to_string(kMaxStreamIdLength) +
                 " printable ASCII characters");
  }
  BackendReply reply{kind, std::move(frame->Content), std::move(frame->Metadata), *id, {}, {}, false};
  if (frame->StreamId) reply.StreamId = std::move(*frame->StreamId);
  if (kind == Kind::kTyping) reply.Typing = *frame->Typing;
  // Quick replies on a piece of a stream or on a typing frame are ignored, unchecked, and do not
  // cause a refusal.
  if (frame->Actions && (kind == Kind::kReply || kind == Kind::kFinal)) {
    if (Status err = CheckQuickReplies(*frame->Actions)) return *err;
    reply.Actions = std::move(*frame->Actions);
  }
  return reply;
}

std::string QuickRepliesJson(const std::vector<QuickReply>& replies) {
  if (replies.empty()) return {};
  std::string out = "[";
  for (const QuickReply& reply : replies) {
    // The size is 1 while only the bracket is there, so the comma comes before each object but the
    // first.
    if (out.size() > 1) out += ',';
    out += JsonWriter().String("label", reply.Label).String("value", reply.Value).Finish();
  }
  out += ']';
  return out;
}

Result<std::string> EncodeOutgoing(const Message& message) {
  return JsonWriter()
      .String("content", message.Content)
      .String("metadata", message.Metadata)
      .String("session_id", message.SessionId.String())
      .Finish();
}

}  // namespace quorvel
