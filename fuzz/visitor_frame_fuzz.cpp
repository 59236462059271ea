// One frame from a visitor, read the way the public channel reads it: the
// command dispatch, the handshake's argument and key checks, and the message
// branch up to decryption (everything before the database).
#include <array>

#include "core/base64.hpp"
#include "core/hex.hpp"
#include "core/message.hpp"
#include "core/uuid.hpp"
#include "fuzz_support.hpp"
#include "server/relay/frame_reader.hpp"
#include "server/relay/visitor_protocol.hpp"

using namespace quorvel;

namespace {

// The key step of a handshake with the client key text.
void AgreeKey(std::string_view client_key) {
  Result<std::vector<uint8_t>> key = Base64Decode(client_key);
  if (!key) return;
  // Kept across inputs, so a new private key is made only after a successful agreement has used up
  // the last one.
  static Session session = NewSession();
  if (!session.privkey) fuzz::Check(!session.NewPrivkey(), "NewPrivkey");
  const std::array<uint8_t, 32> salt{7};
  // Must be read before DeriveSharedKey, because success clears the private key.
  const bool had_key = session.privkey.has_value();
  // A Status is empty on success, so the negation means that a key was agreed. A refused client
  // key is a normal outcome and is not checked.
  if (!session.DeriveSharedKey(*key, salt)) {
    fuzz::Check(had_key && !session.privkey && !IsZeroKey(session.SharedKey), "agreed key");
  }
}

void Open(std::string_view argument) {
  // The first colon ends the id. The urn:uuid: form has colons of its own, so it is cut to "urn"
  // and rejected by ParseUuid.
  const size_t colon = argument.find(':');
  if (colon == std::string_view::npos) return;
  Result<Uuid> id = ParseUuid(argument.substr(0, colon));
  if (!id) return;
  Result<Uuid> again = ParseUuid(id->String());
  fuzz::Check(again && *again == *id, "session id text reads back");
  AgreeKey(argument.substr(colon + 1));
}

// Follows a message frame from parsing to decryption, leaving quietly wherever the frame is
// refused. The session is new for each call, so SeqInMax starts at 3 every time.
void MessageFrame(std::string_view text) {
  Result<VisitorFrame> frame = ReadVisitorFrame(text);
  if (!frame || frame->Content.empty()) return;
  Result<std::vector<uint8_t>> salt = HexDecode(frame->Salt);
  if (!salt) return;
  auto session = fuzz::KeyedSession(3);
  Result<Message> message = NewIncomingMessage(frame->Content, session, frame->SeqNum);
  if (!message) {
    // A refusal is acceptable only for numbers 0 to 3, which are not above the session's highest
    // number so far.
    fuzz::Check(frame->SeqNum <= 3, "a number above SeqInMax makes a message");
    return;
  }
  message->Metadata = frame->Metadata;
  message->Salt = std::move(*salt);
  // Set before Decrypt so that the check below can see whether the call cleared it.
  message->IsEncrypted = true;
  const bool opened = !message->Decrypt();
  fuzz::Check(opened == !message->IsEncrypted, "IsEncrypted follows Decrypt");
  // With number 7, a successful open must move SeqInMax from 3 to 7, and a failed one must not
  // leave it at 7.
  fuzz::Check(opened == (session->SeqInMax == frame->SeqNum), "SeqInMax moves only on success");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  const VisitorCommand command = ReadVisitorCommand(text);
  switch (command.kind) {
    case VisitorCommand::kCreate:
      // A create has no id, so the whole argument is the client key; an open carries both, split
      // at the colon.
      AgreeKey(command.argument);
      break;
    case VisitorCommand::kOpen:
      Open(command.argument);
      break;
    case VisitorCommand::kDelete:
      // Only the tail of the frame is compared, which proves the argument was passed on unchanged
      // and leaves open what precedes the command word.
      fuzz::Check(text.ends_with("delete:" + command.argument), "a delete names what follows its colon");
      break;
    case VisitorCommand::kFeatures:
      fuzz::Check(text.ends_with("features:" + command.argument), "a features line names what follows its colon");
      // The result is dropped: this call is here to run the parser on arbitrary text.
      ReadFeatures(command.argument);
      break;
    case VisitorCommand::kTyping:
      fuzz::Check(text.ends_with("typing:" + command.argument), "a typing line names what follows its colon");
      break;
    case VisitorCommand::kUnknown:
      fuzz::Check(command.argument.empty() || command.argument.front() != '/', "leading slashes stripped");
      break;
    case VisitorCommand::kMessage:
      fuzz::Check(text.empty() || text.front() != '/', "only frames without a slash are messages");
      MessageFrame(text);
      break;
  }
  return 0;
}
