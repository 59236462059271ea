#include "password_line.hpp"

#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include "core/wipe.hpp"

namespace quorvel {
namespace {

// Echo off on a terminal for as long as it lives.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    if (::tcgetattr(fd_, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    active_ = ::tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
  }
  ~EchoOff() {
    if (active_) ::tcsetattr(fd_, TCSAFLUSH, &saved_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

void WriteErr(const std::string& text) {
  if (::write(STDERR_FILENO, text.data(), text.size()) < 0) return;
}

}  // namespace

Result<std::string> ReadPasswordLine(const std::string& prompt) {
  const bool terminal = ::isatty(STDIN_FILENO) == 1;
  if (terminal) WriteErr(prompt);
  std::optional<EchoOff> echo_off;
  if (terminal) echo_off.emplace(STDIN_FILENO);

  // Read a byte at a time so that nothing past the line is consumed, into a
  // buffer that is wiped on the way out; one byte over the limit tells an
  // over-long line.
  std::array<char, kMostPasswordBytes + 2> buf{};
  WipeOnExit wipe(buf);
  size_t length = 0;
  while (length < buf.size()) {
    char c;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error(std::string("reading the password: ") + std::strerror(errno));
    if (n == 0) break;
    if (c == '\n') break;
    buf[length++] = c;
  }
  if (terminal) {
    echo_off.reset();
    WriteErr("\n");
  }
  if (length > 0 && buf[length - 1] == '\r') --length;
  if (length > kMostPasswordBytes) {
    return Error("the password is longer than " + std::to_string(kMostPasswordBytes) + " bytes");
  }
  if (length == 0) return Error("the password is empty");
  return std::string(buf.data(), length);
}

}  // namespace quorvel
