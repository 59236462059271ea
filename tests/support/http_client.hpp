// Test clients of the listeners: a log handler that keeps its records, and a
// raw HTTP client over a real socket.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "log/logger.hpp"

namespace quorvel::testing {

struct CapturedRecord {
  int64_t level;
  std::string message;
  std::map<std::string, std::string> attrs;
};

// Keeps every record, with attribute values in their text form.
class CaptureHandler : public LogHandler {
 public:
  bool Enabled(int64_t) const override { return true; }
  Status Handle(const LogRecord& record) const override {
    CapturedRecord r{record.level, record.message, {}};
    for (const auto* list : {&bound_, &record.attrs}) {
      for (const LogAttr& a : *list) {
        std::string text;
        a.value.AppendTo(text);
        r.attrs[a.key] = text;
      }
    }
    std::lock_guard lock(store_->mu);
    store_->records.push_back(std::move(r));
    return std::nullopt;
  }
  // Derived handlers write to the same store, their attributes first.
  std::shared_ptr<const LogHandler> WithAttrs(std::vector<LogAttr> attrs) const override {
    auto h = std::make_shared<CaptureHandler>(*this);
    h->bound_.insert(h->bound_.end(), attrs.begin(), attrs.end());
    return h;
  }
  std::shared_ptr<const LogHandler> WithGroup(std::string) const override {
    return std::make_shared<CaptureHandler>(*this);
  }

  std::vector<CapturedRecord> Records() const {
    std::lock_guard lock(store_->mu);
    return store_->records;
  }

 private:
  struct Store {
    std::mutex mu;
    std::vector<CapturedRecord> records;
  };
  std::shared_ptr<Store> store_ = std::make_shared<Store>();
  std::vector<LogAttr> bound_;
};

struct HttpResponse {
  int status = 0;
  std::string head;  // status line and headers as received
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::optional<std::string> Header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n.size() == name.size() &&
          std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
        return v;
      }
    }
    return std::nullopt;
  }
};

// A blocking client connection; every read gives up after five seconds.
// A receive buffer size other than 0 is set before connecting (a small one
// makes a client that does not read fill up quickly).
class RawClient {
 public:
  explicit RawClient(uint16_t port, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (receive_buffer != 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool Connected() const { return connected_; }
  int Fd() const { return fd_; }

  void Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Reads one answer; `head_only` for answers to HEAD. Status 0 when the
  // connection ended before a whole head arrived.
  HttpResponse Read(bool head_only = false) {
    HttpResponse res;
    size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return res;
    }
    res.head = pending_.substr(0, end + 4);
    pending_.erase(0, end + 4);
    res.status = std::stoi(res.head.substr(9, 3));
    size_t at = res.head.find("\r\n") + 2;
    while (at < end) {
      const size_t eol = res.head.find("\r\n", at);
      const std::string line = res.head.substr(at, eol - at);
      const size_t colon = line.find(':');
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      res.headers.emplace_back(line.substr(0, colon), value);
      at = eol + 2;
    }
    const auto length = res.Header("Content-Length");
    const size_t want = head_only || !length ? 0 : std::stoul(*length);
    while (pending_.size() < want) {
      if (!Fill()) break;
    }
    res.body = pending_.substr(0, want);
    pending_.erase(0, want);
    return res;
  }

  // Exactly n bytes, or fewer when the connection ends first.
  std::string ReadBytes(size_t n) {
    while (pending_.size() < n && Fill()) {
    }
    std::string out = pending_.substr(0, n);
    pending_.erase(0, out.size());
    return out;
  }

  // Whether the peer closed the connection with nothing more sent.
  bool ClosedQuietly() {
    while (Fill()) {
    }
    return pending_.empty();
  }

  // Reads until the peer ends the connection (closes or resets it); false
  // when five seconds pass without that. What arrives meanwhile is kept.
  bool WaitEnded() {
    char buf[4096];
    while (true) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        pending_.append(buf, static_cast<size_t>(n));
        continue;
      }
      return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
  }

  // Drops the connection with a reset, as a vanished peer's network does.
  void Reset() {
    linger hard{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd_);
    fd_ = -1;
  }

 private:
  bool Fill() {
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string pending_;
};

// One request on a fresh connection.
inline HttpResponse Exchange(uint16_t port, std::string_view request, bool head_only = false) {
  RawClient client(port);
  client.Send(request);
  return client.Read(head_only);
}

}  // namespace quorvel::testing
