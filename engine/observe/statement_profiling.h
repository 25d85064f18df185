// The per-connection statement-profiling hook: statement durations to subscribers when
// profiling is on, and slow statements (strictly above the threshold) always.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include "engine/observe/subscriber_registry.h"
#include "platform/sqlite/connection.h"

namespace korvane::lifecycle {

struct ProfileContext {
  std::shared_ptr<const SubscriberRegistry> registry;
  std::shared_ptr<std::atomic<bool>> profiling_enabled;
  std::shared_ptr<std::atomic<uint64_t>> slow_threshold_ms;
};

// The engine's contexts: SQLite holds raw pointers to them until the hooks are removed,
// so they live (at stable addresses) until close frees them.
struct ProfileContexts {
  std::mutex mutex;
  std::list<ProfileContext> contexts;
};

void install_profile_callback(sql::Connection& conn, std::shared_ptr<const SubscriberRegistry> registry,
                              std::shared_ptr<std::atomic<bool>> profiling_enabled,
                              std::shared_ptr<std::atomic<uint64_t>> slow_threshold_ms,
                              ProfileContexts& contexts);

// Removes the connection's hook (SQLite's profile callback set to none).
void remove_profile_callback(sql::Connection& conn);

// The callback SQLite calls when a statement finishes: `ctx` is a ProfileContext.
void profile_callback_trampoline(void* ctx, const char* sql, uint64_t elapsed_ns);

}  // namespace korvane::lifecycle
