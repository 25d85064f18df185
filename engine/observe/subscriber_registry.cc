/*
 * Holds the attached subscribers and fans out each event, profile record or slow statement to them
 * in attachment order.
 */
#include "engine/observe/subscriber_registry.h"

namespace korvane::lifecycle {

void SubscriberRegistry::attach_persistent(std::shared_ptr<Subscriber> subscriber) {
  uint64_t id = next_id_.fetch_add(1);
  std::lock_guard lock(mutex_);
  entries_.push_back(Entry{id, std::move(subscriber)});
}

std::vector<std::shared_ptr<Subscriber>> SubscriberRegistry::snapshot() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<Subscriber>> copy;
  copy.reserve(entries_.size());
  for (const Entry& entry : entries_) copy.push_back(entry.subscriber);
  return copy;
}

// Each dispatch iterates a copy taken under the lock. A subscriber attached during a dispatch is
// not called for that event, and a callback may attach without deadlocking.
void SubscriberRegistry::dispatch(const LifecycleEvent& event) const {
  for (auto& subscriber : snapshot()) subscriber->on_event(event);
}

void SubscriberRegistry::dispatch_profile(const ProfileRecord& record) const {
  for (auto& subscriber : snapshot()) subscriber->on_profile(record);
}

void SubscriberRegistry::dispatch_slow_statement(const SlowStatement& statement) const {
  for (auto& subscriber : snapshot()) subscriber->on_slow_statement(statement);
}

}  // namespace korvane::lifecycle
