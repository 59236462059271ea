#include "server/net/redis_asio_adapter.hpp"

#include <hiredis/async.h>

#include <memory>

#include <boost/asio/posix/stream_descriptor.hpp>

namespace quorvel {

namespace asio = boost::asio;

namespace {

// One context's waits. hiredis holds it through `self` until its cleanup
// hook; a queued wait holds it too, so that a wait ending after the cleanup
// still finds `context` cleared rather than freed memory.
struct Adapter : std::enable_shared_from_this<Adapter> {
  Adapter(redisAsyncContext* context, const asio::any_io_executor& executor)
      : context(context), socket(executor) {}

  struct Direction {
    asio::posix::descriptor_base::wait_type type;
    bool wanted = false;
    bool waiting = false;
    void (*handle)(redisAsyncContext*);
  };

  // Starts a wait unless one is under way: hiredis's hooks may be called
  // again and again, and one wait per direction is enough.
  void Arm(Direction& d) {
    if (context == nullptr || !d.wanted || d.waiting) return;
    d.waiting = true;
    socket.async_wait(d.type, [self = shared_from_this(), &d](boost::system::error_code ec) {
      d.waiting = false;
      if (ec == asio::error::operation_aborted || self->context == nullptr || !d.wanted) return;
      // Any other error is hiredis's to find when it reads or writes.
      d.handle(self->context);
      // hiredis asks again after it read or wrote, but not while a
      // connection is still being made.
      self->Arm(d);
    });
  }

  redisAsyncContext* context;  // null once hiredis cleaned up
  asio::posix::stream_descriptor socket;
  Direction read{asio::posix::descriptor_base::wait_read, false, false, redisAsyncHandleRead};
  Direction write{asio::posix::descriptor_base::wait_write, false, false, redisAsyncHandleWrite};
  std::shared_ptr<Adapter> self;
};

Adapter& Of(void* data) { return *static_cast<Adapter*>(data); }

void AddRead(void* data) {
  Adapter& a = Of(data);
  a.read.wanted = true;
  a.Arm(a.read);
}

void DelRead(void* data) { Of(data).read.wanted = false; }

void AddWrite(void* data) {
  Adapter& a = Of(data);
  a.write.wanted = true;
  a.Arm(a.write);
}

void DelWrite(void* data) { Of(data).write.wanted = false; }

// hiredis closes the socket right after this; the descriptor only forgets
// it, which also ends the waits under way.
void Cleanup(void* data) {
  Adapter& a = Of(data);
  a.context = nullptr;
  a.read.wanted = a.write.wanted = false;
  a.socket.release();
  std::shared_ptr<Adapter> last = std::move(a.self);
}

}  // namespace

Status AttachRedisToAsio(redisAsyncContext* context, const asio::any_io_executor& executor) {
  if (context->ev.data != nullptr) return Error("redis context already has an event loop");
  auto adapter = std::make_shared<Adapter>(context, executor);
  boost::system::error_code ec;
  adapter->socket.assign(context->c.fd, ec);
  if (ec) return Error("cannot watch the redis socket: " + ec.message());
  adapter->self = adapter;

  context->ev.data = adapter.get();
  context->ev.addRead = AddRead;
  context->ev.delRead = DelRead;
  context->ev.addWrite = AddWrite;
  context->ev.delWrite = DelWrite;
  context->ev.cleanup = Cleanup;
  // Both at once, as hiredis expects of a fresh context: the connection is
  // found made (or refused) when the socket turns writable, or readable.
  AddRead(adapter.get());
  AddWrite(adapter.get());
  return std::nullopt;
}

}  // namespace quorvel
