#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "core/uuid.hpp"

namespace quorvel {

// The replies being streamed through this relay: for each session, the
// streams its backends have open, each with its text so far and the time of
// its last piece. The text is kept so that a visitor who opens the session
// mid-stream (a reload, a reconnect) is shown it whole, and so that a stream
// its backend never ends is stored as far as it came.
//
// Bounds: streams per session, bytes per stream, and bytes in all (a
// backend that opens streams for many sessions holds no more than that).
// A piece over a bound is refused; its stream stays as it was.
//
// A visitor's client tells a stream by its tag: derived from the session
// and the backend's stream id, so that every relay gives one stream the
// same tag and the backend's own id never reaches the visitor.
class StreamBook {
 public:
  struct Bounds {
    size_t per_session = 8;
    size_t stream_bytes = 16 << 20;
    size_t total_bytes = 256 << 20;
  };

  // Why a piece was refused, with the text logged and told to the backend.
  struct Refusal {
    enum class Why : uint8_t { kTooManyStreams, kTooLong, kRelayFull };
    Why why;
    Error error;
  };

  // A stream taken out because it went quiet.
  struct Expired {
    Uuid session;
    std::string id;
    std::string tag;
    std::string text;
  };

  explicit StreamBook(Bounds bounds) : bounds_(bounds) {}
  StreamBook(const StreamBook&) = delete;
  StreamBook& operator=(const StreamBook&) = delete;

  // Appends a piece to the stream `id` of `session`, opening it if needed.
  // Refused over a bound.
  std::optional<Refusal> Append(const Uuid& session, const std::string& id, std::string_view piece,
                                std::chrono::steady_clock::time_point now);
  // The stream has ended (its final came): taken out, if it was open.
  void Close(const Uuid& session, const std::string& id);
  // The session's open streams, tag and text so far, oldest first.
  std::vector<std::pair<std::string, std::string>> OpenOf(const Uuid& session) const;
  // Takes out the streams whose last piece came before `quiet_since`.
  std::vector<Expired> TakeQuiet(std::chrono::steady_clock::time_point quiet_since);
  // A conversation deleted: its streams go with it.
  void Forget(const Uuid& session);

  size_t Open() const;

 private:
  struct Stream {
    std::string id;
    std::string text;
    std::chrono::steady_clock::time_point last;
  };

  const Bounds bounds_;
  mutable std::mutex mu_;
  std::unordered_map<Uuid, std::vector<Stream>> sessions_;
  size_t open_ = 0;
  size_t bytes_ = 0;
};

// The tag a visitor's client knows a stream by: 16 lower-case hexadecimal
// digits.
std::string StreamTag(const Uuid& session, std::string_view id);

}  // namespace quorvel
