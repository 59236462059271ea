#pragma once

#include <boost/asio/any_io_executor.hpp>

#include "core/error.hpp"

struct redisAsyncContext;

namespace quorvel {

// Drives one hiredis async context from an Asio executor. hiredis says
// through its event hooks when it wants to read or write; the adapter waits
// for the socket to be ready with async_wait and calls hiredis back, on the
// executor, so nothing ever blocks the loop.
//
// hiredis keeps owning the socket and the context: its cleanup hook makes
// the adapter let go of the socket (release, never close) and stop calling
// back; waits already queued then end without touching the context.
// Use the context on the executor only.
Status AttachRedisToAsio(redisAsyncContext* context, const boost::asio::any_io_executor& executor);

}  // namespace quorvel
