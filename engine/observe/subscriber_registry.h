// engine/observe/: what the engine lets its callers observe: lifecycle events and their
// subscribers, error counters and statement profiling. It uses nothing else of the engine.
//
// The engine's subscribers: appended under a mutex, called outside it on a copy.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/observe/lifecycle_event.h"

namespace korvane::lifecycle {

class SubscriberRegistry {
 public:
  // Appends the subscriber; there is no detach.
  void attach_persistent(std::shared_ptr<Subscriber> subscriber);
  // A copy of the subscriber list, in attachment order.
  std::vector<std::shared_ptr<Subscriber>> snapshot() const;

  void dispatch(const LifecycleEvent& event) const;
  void dispatch_profile(const ProfileRecord& record) const;
  void dispatch_slow_statement(const SlowStatement& statement) const;

 private:
  struct Entry {
    uint64_t id;
    std::shared_ptr<Subscriber> subscriber;
  };
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  std::atomic<uint64_t> next_id_{0};
};

}  // namespace korvane::lifecycle
