#pragma once

#include <chrono>
#include <cstddef>

#include <boost/asio/ip/tcp.hpp>

namespace quorvel {

// Closes a connection's socket without resetting the connection. Closing a
// socket that still has unread input makes the kernel send a reset, and a
// reset can destroy what was sent last (a close frame with its status)
// before the peer has read it: a client that was still sending would see
// the connection broken instead of the reason. So sending is shut down at
// once, and a copy of the descriptor stays open for a moment, reading and
// dropping what still arrives, until the peer closes its side, `time` has
// passed or `max_bytes` have come. The socket given is closed on return, and
// anything waiting on it completes as cancelled.
void CloseLingering(boost::asio::ip::tcp::socket& socket, std::chrono::steady_clock::duration time,
                    size_t max_bytes);

}  // namespace quorvel
