#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace quorvel {

// Every live connection of both channels, so that a shutdown can ask each to
// go away and wait until none is left. A connection is in the set for as
// long as it holds its Membership.
class ConnectionSet {
 public:
  class Membership {
   public:
    Membership() = default;
    Membership(ConnectionSet* set, uint64_t id) : set_(set), id_(id) {}
    Membership(Membership&& other) noexcept : set_(other.set_), id_(other.id_) { other.set_ = nullptr; }
    Membership& operator=(Membership&& other) noexcept {
      if (this != &other) {
        if (set_) set_->Leave(id_);
        set_ = std::exchange(other.set_, nullptr);
        id_ = other.id_;
      }
      return *this;
    }
    ~Membership() {
      if (set_) set_->Leave(id_);
    }

   private:
    ConnectionSet* set_ = nullptr;
    uint64_t id_ = 0;
  };

  enum class Kind { kVisitor, kBackend };
  struct Count {
    size_t visitors = 0;
    size_t backends = 0;
  };

  // `go_away` asks the connection to end with close 1001; it is called from
  // any thread and must post to the connection's own strand.
  Membership Enter(Kind kind, std::function<void()> go_away);
  // Asks every connection to go away; how many were asked.
  Count GoAwayAll();
  size_t Size() const;
  // How many of each kind are open now.
  Count Open() const;

 private:
  void Leave(uint64_t id);

  mutable std::mutex mu_;
  uint64_t next_id_ = 1;
  struct Member {
    Kind kind;
    std::function<void()> go_away;
  };
  std::unordered_map<uint64_t, Member> members_;
};

}  // namespace quorvel
