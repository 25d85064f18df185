// Channels between engine threads: a bounded multi-producer queue with a closed state
// both ends can see, and a one-slot reply channel whose sender closes it when dropped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace korvane {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}

  // Blocks while the queue is full. False (and `item` dropped) when the queue is closed.
  bool send(T item) {
    std::unique_lock lock(mutex_);
    not_full_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(item));
    not_empty_.notify_one();
    return true;
  }

  enum class SendOutcome : uint8_t { Sent, Closed, GaveUp };

  // Like send, but while the queue is full asks `give_up()` every `poll`, without the
  // queue's lock held; GaveUp (and `item` dropped) once it answers true.
  template <class GiveUp>
  SendOutcome send_unless(T item, GiveUp&& give_up, std::chrono::milliseconds poll) {
    std::unique_lock lock(mutex_);
    while (!closed_ && items_.size() >= capacity_) {
      if (not_full_.wait_for(lock, poll, [&] { return closed_ || items_.size() < capacity_; })) break;
      lock.unlock();
      const bool stop = give_up();
      lock.lock();
      if (stop) return SendOutcome::GaveUp;
    }
    if (closed_) return SendOutcome::Closed;
    items_.push_back(std::move(item));
    not_empty_.notify_one();
    return SendOutcome::Sent;
  }

  // Blocks until an item arrives; nullopt once the queue is closed.
  std::optional<T> receive() {
    std::unique_lock lock(mutex_);
    not_empty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    if (closed_) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return item;
  }

  // Closes the queue; items still inside are destroyed (outside the lock).
  void close() {
    std::deque<T> discarded;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      discarded.swap(items_);
    }
    not_full_.notify_all();
    not_empty_.notify_all();
  }

  size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  const size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<T> items_;
  bool closed_ = false;
};

// A reply channel of capacity one.
template <class T>
class ReplySlot {
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<T> value;
    bool closed = false;
  };

 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&&) noexcept = default;
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() { close(); }

    // Never waits; the answer is dropped silently when the receiver is gone.
    void send(T value) {
      if (!state_) return;
      {
        std::lock_guard lock(state_->mutex);
        if (!state_->closed && !state_->value) state_->value.emplace(std::move(value));
      }
      close();
    }

   private:
    void close() {
      if (!state_) return;
      {
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
      }
      state_->cv.notify_all();
      state_.reset();
    }
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    // Blocks until the answer arrives; nullopt when the sender went away without one.
    std::optional<T> wait() {
      std::unique_lock lock(state_->mutex);
      state_->cv.wait(lock, [&] { return state_->closed || state_->value.has_value(); });
      return std::move(state_->value);
    }

    // Like wait, but asks `give_up()` every `poll`, without the slot's lock held; once it
    // answers true, returns nullopt with `*gave_up` set (wait() then waits for the
    // sender to finish, and drops what it sent).
    template <class GiveUp>
    std::optional<T> wait_unless(GiveUp&& give_up, std::chrono::milliseconds poll, bool* gave_up) {
      *gave_up = false;
      std::unique_lock lock(state_->mutex);
      while (!state_->cv.wait_for(lock, poll, [&] { return state_->closed || state_->value.has_value(); })) {
        lock.unlock();
        const bool stop = give_up();
        lock.lock();
        if (stop) {
          *gave_up = true;
          return std::nullopt;
        }
      }
      return std::move(state_->value);
    }

   private:
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> make() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace korvane
