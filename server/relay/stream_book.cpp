/*
 * Keeps the text of open streams in memory, as a short list per session, with running totals of
 * streams and bytes beside it. Append opens and extends streams; Close, TakeQuiet and Forget take
 * them out and must lower both totals by what they remove, or later pieces would be refused for
 * room that is free. A session is erased with its last stream, and one mutex guards everything.
 */
#include "server/relay/stream_book.hpp"

#include <algorithm>

#include "core/bytes.hpp"
#include "core/hex.hpp"
#include "core/hmac_sha256.hpp"

namespace quorvel {

std::optional<StreamBook::Refusal> StreamBook::Append(const Uuid& session, const std::string& id,
                                                      std::string_view piece,
                                                      std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mu_);
  // Makes an entry for a session that has none, which is why every refusal below goes through
  // refuse.
  std::vector<Stream>& streams = sessions_[session];
  auto it = std::find_if(streams.begin(), streams.end(), [&](const Stream& s) { return s.id == id; });
  auto refuse = [&](Refusal::Why why, std::string text) -> std::optional<Refusal> {
    // Takes back an entry made just above; streams refers to nothing after this.
    if (streams.empty()) sessions_.erase(session);
    return Refusal{why, Error(std::move(text))};
  };
  if (it == streams.end() && streams.size() >= bounds_.per_session) {
    return refuse(Refusal::Why::kTooManyStreams, "stream refused: session " + session.String() + " has " +
                                                     std::to_string(bounds_.per_session) + " streams open");
  }
  const size_t held = it == streams.end() ? 0 : it->text.size();
  // Landing exactly on the bound is allowed: a stream 10 bytes short of it takes a piece of 10 but
  // not one of 11.
  if (held + piece.size() > bounds_.stream_bytes) {
    return refuse(Refusal::Why::kTooLong, "stream refused: stream " + id + " would exceed " +
                                              std::to_string(bounds_.stream_bytes) + " bytes");
  }
  if (bytes_ + piece.size() > bounds_.total_bytes) {
    return refuse(Refusal::Why::kRelayFull, "stream refused: the relay holds " + std::to_string(bytes_) +
                                                " bytes of open streams");
  }
  // Opened only after all the bounds have passed, so a refused first piece leaves no stream
  // behind. An empty piece opens a stream too.
  if (it == streams.end()) {
    streams.push_back(Stream{id, {}, now});
    // The push may have moved the vector's storage, so the iterator is taken again.
    it = std::prev(streams.end());
    ++open_;
  }
  it->text.append(piece);
  it->last = now;
  bytes_ += piece.size();
  return std::nullopt;
}

void StreamBook::Close(const Uuid& session, const std::string& id) {
  std::lock_guard lock(mu_);
  auto found = sessions_.find(session);
  if (found == sessions_.end()) return;
  std::vector<Stream>& streams = found->second;
  auto it = std::find_if(streams.begin(), streams.end(), [&](const Stream& s) { return s.id == id; });
  if (it == streams.end()) return;
  bytes_ -= it->text.size();
  --open_;
  streams.erase(it);
  if (streams.empty()) sessions_.erase(found);
}

std::vector<std::pair<std::string, std::string>> StreamBook::OpenOf(const Uuid& session) const {
  std::vector<std::pair<std::string, std::string>> out;
  std::lock_guard lock(mu_);
  auto found = sessions_.find(session);
  if (found == sessions_.end()) return out;
  // Opening order holds because Append adds at the back and erasing keeps the rest in order.
  for (const Stream& s : found->second) out.emplace_back(StreamTag(session, s.id), s.text);
  return out;
}

std::vector<StreamBook::Expired> StreamBook::TakeQuiet(std::chrono::steady_clock::time_point quiet_since) {
  std::vector<Expired> out;
  std::lock_guard lock(mu_);
  for (auto session = sessions_.begin(); session != sessions_.end();) {
    std::vector<Stream>& streams = session->second;
    for (auto it = streams.begin(); it != streams.end();) {
      // A stream whose last piece came exactly at quiet_since stays.
      if (it->last >= quiet_since) {
        ++it;
        continue;
      }
      // The size must be read before the text is moved out below.
      bytes_ -= it->text.size();
      --open_;
      out.push_back(Expired{session->first, it->id, StreamTag(session->first, it->id), std::move(it->text)});
      it = streams.erase(it);
    }
    session = streams.empty() ? sessions_.erase(session) : std::next(session);
  }
  return out;
}

void StreamBook::Forget(const Uuid& session) {
  std::lock_guard lock(mu_);
  auto found = sessions_.find(session);
  if (found == sessions_.end()) return;
  for (const Stream& s : found->second) bytes_ -= s.text.size();
  open_ -= found->second.size();
  sessions_.erase(found);
}

size_t StreamBook::Open() const {
  std::lock_guard lock(mu_);
  return open_;
}

std::string StreamTag(const Uuid& session, std::string_view id) {
  static constexpr std::string_view kLabel = "quorvel/v1:stream";
  // The session's bytes are the key and the label and id the input, so the same pair gives the
  // same tag each time and it need not be stored with the stream.
  Result<Sha256Mac> mac = HmacSha256(session.bytes, {BytesOf(kLabel), BytesOf(id)});
  if (!mac) throw Fault("StreamTag: " + mac.Err().Text());
  // The first 8 bytes of the MAC, at two digits each, make the 16 digits.
  return HexEncode(std::span<const uint8_t>(mac->data(), 8));
}

}  // namespace quorvel
