// A subscriber that records everything it is given.
#pragma once

#include <mutex>
#include <ostream>
#include <vector>

#include "engine/observe/lifecycle_event.h"

namespace korvane::lifecycle {

// Lets gtest print a LifecycleEvent in failure messages; it sits in the event's namespace so
// argument-dependent lookup finds it. Enums print as integers and an absent code prints as "none".
inline void PrintTo(const LifecycleEvent& e, std::ostream* os) {
  *os << "{" << (e.code ? *e.code : "none") << ", surface " << int(e.surface) << ", phase " << int(e.phase)
      << ", source " << int(e.source) << "}";
}

}  // namespace korvane::lifecycle

namespace korvane::testing {

class RecordingSubscriber : public lifecycle::Subscriber {
 public:
  // Every callback and take_events lock the same mutex, so events can arrive from any thread.
  void on_event(const lifecycle::LifecycleEvent& event) override {
    std::lock_guard lock(mutex);
    events.push_back(event);
  }
  void on_profile(const lifecycle::ProfileRecord& record) override {
    std::lock_guard lock(mutex);
    // Only the duration of each profile record is kept.
    profiles.push_back(record.duration_ms);
  }
  void on_slow_statement(const lifecycle::SlowStatement& statement) override {
    std::lock_guard lock(mutex);
    slow.push_back(statement);
  }

  std::vector<lifecycle::LifecycleEvent> take_events() {
    std::lock_guard lock(mutex);
    // Clears only events; profiles and slow keep growing.
    return std::exchange(events, {});
  }

  std::mutex mutex;
  std::vector<lifecycle::LifecycleEvent> events;
  std::vector<uint64_t> profiles;
  std::vector<lifecycle::SlowStatement> slow;
};

}  // namespace korvane::testing
