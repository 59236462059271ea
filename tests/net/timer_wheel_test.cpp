#include "server/net/timer_wheel.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using Clock = TimerWheel::Clock;

// An owner of one entry, as a connection is: records when it fired.
struct Owner {
  Owner(std::string name, std::vector<std::string>& log) : name(std::move(name)), log(&log) {}
  std::string name;
  std::vector<std::string>* log;
  Clock::time_point due{};
  Clock::time_point fired{};
  std::function<void()> on_fire;
  TimerWheel::Entry entry{this, [](void* self) {
                            auto* o = static_cast<Owner*>(self);
                            o->fired = Clock::now();
                            o->log->push_back(o->name);
                            if (o->on_fire) o->on_fire();
                          }};
};

TEST(TimerWheelTest, FiresEachOnceInOrderNeverEarly) {
  boost::asio::io_context io;
  TimerWheel wheel(io.get_executor(), 5ms, 16);  // a turn of 80 ms
  std::vector<std::string> log;
  std::vector<std::unique_ptr<Owner>> owners;
  const auto start = Clock::now();
  // Within a turn, beyond one, and already due.
  for (const auto& [name, after] : std::vector<std::pair<std::string, Clock::duration>>{
           {"c", 60ms}, {"a", 12ms}, {"late", 200ms}, {"now", -5ms}, {"b", 30ms}}) {
    owners.push_back(std::make_unique<Owner>(name, log));
    owners.back()->due = start + after;
    wheel.Schedule(owners.back()->entry, owners.back()->due);
  }
  EXPECT_EQ(wheel.Armed(), 5U);
  io.run();  // the timer stops once nothing is armed
  EXPECT_EQ(log, (std::vector<std::string>{"now", "a", "b", "c", "late"}));
  for (const auto& o : owners) {
    EXPECT_GE(o->fired, o->due) << o->name;
    EXPECT_LT(o->fired - std::max(o->due, start), 50ms) << o->name;  // generous for a loaded machine
    EXPECT_FALSE(o->entry.Armed());
  }
  EXPECT_EQ(wheel.Armed(), 0U);
}

TEST(TimerWheelTest, CancelAndMoveAlsoFromAFiringEntry) {
  boost::asio::io_context io;
  TimerWheel wheel(io.get_executor(), 5ms, 16);
  std::vector<std::string> log;
  Owner first("first", log), cancelled("cancelled", log), moved("moved", log), again("again", log),
      gone_early("gone", log);
  const auto start = Clock::now();
  // `first` cancels one of these and moves the other, from its firing.
  wheel.Schedule(first.entry, start + 10ms);
  wheel.Schedule(cancelled.entry, start + 150ms);
  wheel.Schedule(moved.entry, start + 150ms);
  first.on_fire = [&] {
    cancelled.entry.Cancel();
    wheel.Schedule(moved.entry, Clock::now() + 60ms);
    // Rescheduled from its own firing: a ping that arms the next one.
    wheel.Schedule(first.entry, Clock::now() + 40ms);
    first.on_fire = nullptr;
  };
  // Moved later before it was due, then destroyed: neither fires.
  wheel.Schedule(again.entry, start + 5ms);
  wheel.Schedule(again.entry, start + 30ms);
  {
    Owner temporary("temporary", log);
    wheel.Schedule(temporary.entry, start + 15ms);
  }
  wheel.Schedule(gone_early.entry, start + 25ms);
  gone_early.entry.Cancel();
  io.run();
  EXPECT_EQ(log, (std::vector<std::string>{"first", "again", "first", "moved"}));
}

TEST(TimerWheelTest, StartsAgainAfterIdlingAndLetsGoOfWhatIsArmed) {
  boost::asio::io_context io;
  std::vector<std::string> log;
  Owner later("later", log);
  {
    TimerWheel wheel(io.get_executor(), 5ms, 4);
    Owner one("one", log);
    wheel.Schedule(one.entry, Clock::now() + 5ms);
    io.run();
    io.restart();
    // Idle for several turns, then armed again.
    std::this_thread::sleep_for(60ms);
    const auto due = Clock::now() + 10ms;
    wheel.Schedule(one.entry, due);
    io.run();
    io.restart();
    EXPECT_GE(one.fired, due);
    wheel.Schedule(later.entry, Clock::now() + 1h);
    EXPECT_TRUE(later.entry.Armed());
  }
  EXPECT_FALSE(later.entry.Armed());
  EXPECT_EQ(log, (std::vector<std::string>{"one", "one"}));
}

// An owner kept only by its armed entry, as an idle connection is: alive
// until the entry fires, and let go of when the wheel goes with its loop.
TEST(TimerWheelTest, KeepsTheOwnersOfArmedEntriesAndLetsGoOfThem) {
  boost::asio::io_context io;
  std::vector<std::string> log;
  std::weak_ptr<Owner> fired, pending;
  {
    TimerWheel wheel(io.get_executor(), 5ms, 16);
    auto a = std::make_shared<Owner>("fired", log);
    auto b = std::make_shared<Owner>("pending", log);
    wheel.Schedule(a->entry, Clock::now() + 5ms, a);
    wheel.Schedule(b->entry, Clock::now() + 1h, b);
    fired = a;
    pending = b;
    a.reset();
    b.reset();
    EXPECT_FALSE(fired.expired());
    io.run_for(100ms);
    EXPECT_TRUE(fired.expired()) << "let go of once fired";
    EXPECT_FALSE(pending.expired());
  }
  EXPECT_TRUE(pending.expired()) << "let go of with the wheel";
  EXPECT_EQ(log, std::vector<std::string>{"fired"});
}

}  // namespace
}  // namespace quorvel
