/*
 * Connects SQLite's per-statement profile callback to the subscriber registry. Install adds a
 * context to the engine's list and gives SQLite its address. Each finished statement then goes
 * through the trampoline, which reads the shared switches at call time and dispatches a duration
 * record, a slow-statement record, or both.
 */
#include "engine/observe/statement_profiling.h"

#include "platform/text/utf8.h"

#include <sqlite3.h>

#include <cstring>

namespace korvane::lifecycle {

namespace {


// Matches sqlite3_profile's callback signature and forwards to the trampoline.
void sqlite_profile_entry(void* ctx, const char* sql, sqlite3_uint64 elapsed_ns) {
  profile_callback_trampoline(ctx, sql, elapsed_ns);
}

}  // namespace

void profile_callback_trampoline(void* ctx, const char* sql, uint64_t elapsed_ns) {
  if (ctx == nullptr || sql == nullptr) return;
  const auto* context = static_cast<const ProfileContext*>(ctx);
  // Integer division truncates: 1,999,999 ns reports 1 ms, so a threshold of 1 is not exceeded.
  const uint64_t ms = elapsed_ns / 1'000'000;
  const bool profiling = context->profiling_enabled->load();
  const bool slow = ms > context->slow_threshold_ms->load();
  if (!profiling && !slow) return;  // the common case: nothing to report, the text is not looked at
  const size_t size = std::strlen(sql);
  // Text that is not valid UTF-8 drops both records, the duration record too.
  if (!text::is_valid_utf8(std::string_view(sql, size))) return;
  if (profiling) context->registry->dispatch_profile(ProfileRecord{ms});
  if (slow) {
    context->registry->dispatch_slow_statement(SlowStatement{std::string(sql, size), ms});
  }
}

void install_profile_callback(sql::Connection& conn, std::shared_ptr<const SubscriberRegistry> registry,
                              std::shared_ptr<std::atomic<bool>> profiling_enabled,
                              std::shared_ptr<std::atomic<uint64_t>> slow_threshold_ms,
                              ProfileContexts& contexts) {
  std::lock_guard lock(contexts.mutex);
  contexts.contexts.push_back(
      ProfileContext{std::move(registry), std::move(profiling_enabled), std::move(slow_threshold_ms)});
  // A std::list never moves its elements, so the address taken from back() stays valid as more
  // contexts are added.
  sqlite3_profile(conn.raw(), &sqlite_profile_entry, &contexts.contexts.back());
}

void remove_profile_callback(sql::Connection& conn) {
  if (conn.raw() != nullptr) sqlite3_profile(conn.raw(), nullptr, nullptr);
}

}  // namespace korvane::lifecycle
