#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace quorvel {

// A first-in first-out list that holds no memory while empty. A std::deque
// allocates a 512-byte block as soon as it is made, and every idle
// connection keeps its queues.
template <class T>
class Fifo {
 public:
  bool empty() const { return head_ == items_.size(); }
  size_t size() const { return items_.size() - head_; }
  T& front() { return items_[head_]; }
  void push_back(T value) { items_.push_back(std::move(value)); }

  void pop_front() {
    items_[head_++] = T();
    if (head_ == items_.size()) {
      clear();
    } else if (head_ * 2 >= items_.size()) {
      // Moves the rest to the front so that a list never emptied does not
      // grow without end.
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
  }

  // Empties the list and gives its memory back.
  void clear() {
    std::vector<T>().swap(items_);
    head_ = 0;
  }

  auto begin() { return items_.begin() + static_cast<std::ptrdiff_t>(head_); }
  auto end() { return items_.end(); }

 private:
  std::vector<T> items_;
  size_t head_ = 0;
};

}  // namespace quorvel
