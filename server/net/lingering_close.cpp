/*
 * Shuts down sending on a connection, keeps it open through a duplicate descriptor and lets an
 * object owned by its own pending handlers drain the input. A timer and a read run side by side;
 * whichever ends the drain calls Stop, which makes the other complete, and the object dies with
 * the last handler.
 */
#include "server/net/lingering_close.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <memory>

#include <boost/asio/steady_timer.hpp>

namespace quorvel {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

class Lingering : public std::enable_shared_from_this<Lingering> {
 public:
  Lingering(const tcp::socket::executor_type& executor, tcp protocol, int fd,
            std::chrono::steady_clock::duration time, size_t max_bytes)
      : socket_(executor), timer_(executor), time_(time), max_bytes_(max_bytes) {
    boost::system::error_code ec;
    socket_.assign(protocol, fd, ec);
    // On failure the socket has not taken over the descriptor, so it is closed here to avoid a
    // leak.
    if (ec) ::close(fd);
  }

  void Start() {
    if (!socket_.is_open()) return;
    timer_.expires_after(time_);
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->Stop();
    });
    Read();
  }

 private:
  void Read() {
    socket_.async_read_some(asio::buffer(buffer_), [self = shared_from_this()](boost::system::error_code ec,
                                                                               size_t n) {
      self->dropped_ += n;
      // End of stream arrives as an error too, so the peer closing its side stops the drain.
      if (ec || self->dropped_ >= self->max_bytes_) {
        self->Stop();
        return;
      }
      self->Read();
    });
  }

  // Can run twice, as a read cancelled by the timer's call comes back here; the second pass
  // changes nothing.
  void Stop() {
    boost::system::error_code ec;
    timer_.cancel();
    socket_.close(ec);
  }

  tcp::socket socket_;
  asio::steady_timer timer_;
  const std::chrono::steady_clock::duration time_;
  const size_t max_bytes_;
  std::array<char, 16 * 1024> buffer_{};
  size_t dropped_ = 0;
};

}  // namespace

void CloseLingering(tcp::socket& socket, std::chrono::steady_clock::duration time, size_t max_bytes) {
  if (!socket.is_open()) return;
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  // Without a descriptor to spare, the socket just closes.
  const int copy = ec ? -1 : ::fcntl(socket.native_handle(), F_DUPFD_CLOEXEC, 0);
  // Read before the close below, since the copy cannot be assigned to a new socket without its
  // protocol.
  const tcp protocol = socket.local_endpoint(ec).protocol();
  const bool linger = copy >= 0 && !ec;
  if (!linger && copy >= 0) ::close(copy);
  socket.close(ec);
  if (linger) std::make_shared<Lingering>(socket.get_executor(), protocol, copy, time, max_bytes)->Start();
}

}  // namespace quorvel
