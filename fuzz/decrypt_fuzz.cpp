// Decrypt of a visitor message on arbitrary content, salt and number under
// a fixed key; and a seal under the fuzzed salt and number must open again.
#include <algorithm>

#include "core/message.hpp"
#include "fuzz_support.hpp"

using namespace quorvel;

namespace {

// Input: 8 bytes of number (big-endian), 1 byte of salt length, the salt,
// then the content text.
struct Input {
  uint64_t seq = 0;
  std::vector<uint8_t> salt;
  std::string content;
};

Input Split(const uint8_t* data, size_t size) {
  Input in;
  size_t at = 0;
  for (; at < 8 && at < size; ++at) in.seq = in.seq << 8 | data[at];
  if (at < size) {
    const size_t wanted = data[at];
    ++at;
    const size_t salt_size = std::min(wanted, size - at);
    in.salt.assign(data + at, data + at + salt_size);
    at += salt_size;
  }
  if (at < size) in.content.assign(reinterpret_cast<const char*>(data + at), size - at);
  return in;
}

Message Incoming(const std::shared_ptr<Session>& session, const Input& in) {
  Message m;
  m.Id.bytes[0] = 1;
  m.SessionId = session->Id;
  m.Session = session;
  m.SeqNum = in.seq;
  m.Salt = in.salt;
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Input in = Split(data, size);
  auto session = fuzz::KeyedSession(5);

  Message sealed = Incoming(session, in);
  sealed.Content = in.content;
  sealed.IsEncrypted = true;
  if (!sealed.Decrypt()) {
    fuzz::Check(!sealed.IsEncrypted, "opened");
  } else {
    fuzz::Check(session->SeqInMax == 5, "a refused message leaves SeqInMax");
  }

  // The round trip: sealed under this salt and number, then opened.
  if (in.content.empty()) return 0;
  auto fresh = fuzz::KeyedSession(0);
  Message round = Incoming(fresh, in);
  round.Content = in.content;
  fuzz::Check(!SealWithCurrentSalt(round), "seal");
  fuzz::Check(round.IsEncrypted && round.Content != in.content, "sealed");
  const Status opened = round.Decrypt();
  fuzz::Check(round.Content == in.content, "opens to the same text");
  fuzz::Check(opened.has_value() == (in.seq == 0), "only number 0 is refused after opening");
  return 0;
}
