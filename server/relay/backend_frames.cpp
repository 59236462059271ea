#include "server/relay/backend_frames.hpp"

#include "core/json_writer.hpp"
#include "server/relay/frame_reader.hpp"

namespace quorvel {

Result<BackendReply> ParseBackendReply(std::string_view text) {
  Result<BackendFrame> frame = ReadBackendFrame(text);
  if (!frame) return frame.Err().Wrap("parsing Message JSON");
  if (frame->Content.empty()) return Error("parsing Message: content is empty");
  Result<Uuid> id = ParseUuid(frame->SessionId);
  if (!id) return id.Err().Wrap("invalid session_id");
  return BackendReply{std::move(frame->Content), std::move(frame->Metadata), *id};
}

Result<std::string> EncodeOutgoing(const Message& message) {
  return JsonWriter()
      .String("content", message.Content)
      .String("metadata", message.Metadata)
      .String("session_id", message.SessionId.String())
      .Finish();
}

}  // namespace quorvel
