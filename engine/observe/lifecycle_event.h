// What the engine makes observable: lifecycle events, statement timings and slow
// statements, delivered to attached subscribers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::lifecycle {

enum class EventSurface : uint8_t { Write = 0, Query = 1, Admin = 2, Error = 3, Open = 4 };
enum class EventPhase : uint8_t { Started = 0, Slow = 1, Finished = 3, Failed = 4 };
enum class EventSource : uint8_t { Engine = 0, Sqlite = 1 };

struct LifecycleEvent {
  std::optional<std::string_view> code;  // an error or SQLite code name (fixed text)
  EventSurface surface = EventSurface::Write;
  EventPhase phase = EventPhase::Started;
  EventSource source = EventSource::Engine;
  friend bool operator==(const LifecycleEvent&, const LifecycleEvent&) = default;
};

struct ProfileRecord {
  uint64_t duration_ms = 0;
};

struct SlowStatement {
  std::string sql;
  uint64_t duration_ms = 0;
};

// An observer; called from any engine thread, concurrently. Callbacks must not fail.
class Subscriber {
 public:
  virtual ~Subscriber() = default;
  virtual void on_event(const LifecycleEvent& event) = 0;
  virtual void on_profile(const ProfileRecord& record) = 0;
  virtual void on_slow_statement(const SlowStatement& statement) = 0;
};

}  // namespace korvane::lifecycle
