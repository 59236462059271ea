#pragma once

#include <boost/asio/ip/tcp.hpp>

namespace quorvel {

// Closes a connection's socket without resetting the connection. Closing a
// socket that still has unread input makes the kernel send a reset, and a
// reset can destroy what was sent last (a close frame with its status)
// before the peer has read it: a client that was still sending would see
// the connection broken instead of the reason. So sending is shut down at
// once, and a copy of the descriptor stays open for a moment, reading and
// dropping what still arrives, until the peer closes its side, a second
// has passed or 32 MiB have come (room for the rest of an oversized
// frame). The socket given is closed on return, and anything waiting on it
// completes as cancelled.
void CloseLingering(boost::asio::ip::tcp::socket& socket);

}  // namespace quorvel
