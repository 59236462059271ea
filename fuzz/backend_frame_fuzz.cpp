// One reply frame from a backend, read by the internal channel; what it
// accepts must survive the trip back through the frame the relay writes.
#include "fuzz_support.hpp"
#include "server/net/utf8_validator.hpp"
#include "server/relay/frame_reader.hpp"
#include "server/relay/backend_frames.hpp"

using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Result<BackendReply> reply = ParseBackendReply(fuzz::Text(data, size));
  if (!reply) return 0;
  fuzz::Check(!reply->Content.empty(), "content not empty");

  Message message;
  message.Content = reply->Content;
  message.Metadata = reply->Metadata;
  message.SessionId = reply->SessionId;
  Result<std::string> encoded = EncodeOutgoing(message);
  fuzz::Check(encoded.Ok(), "EncodeOutgoing");
  Result<BackendFrame> back = ReadBackendFrame(*encoded);
  fuzz::Check(back.Ok(), "the relay's own frame reads back");
  fuzz::Check(back->SessionId == reply->SessionId.String(), "session id reads back");
  if (ValidUtf8(reply->Content)) fuzz::Check(back->Content == reply->Content, "content reads back");
  if (ValidUtf8(reply->Metadata)) fuzz::Check(back->Metadata == reply->Metadata, "metadata reads back");
  return 0;
}
