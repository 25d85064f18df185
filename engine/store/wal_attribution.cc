/*
 * When enabled, keeps each connection's latest phase and owning flag, keyed by role and index, in
 * a map under a mutex, and prints one standard error line per change. When disabled, every call
 * returns at once and snapshot is empty. WalAttributionActivity reports completion through the
 * shared collector when it is destroyed.
 */
#include "engine/store/wal_attribution.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace korvane {

std::string_view wal_role_word(WalRole role) {
  switch (role) {
    case WalRole::Writer: return "writer";
    case WalRole::ReaderWorker: return "reader_worker";
    case WalRole::ProjectionDispatcher: return "projection_dispatcher";
    case WalRole::ProjectionWorker: return "projection_worker";
  }
  // Reached only for a value outside the enum, such as a byte cast back from the map key.
  return "writer";
}

WalAttributionCollector::WalAttributionCollector(const process::Environment& environment)
    : WalAttributionCollector(environment.get("KORVANE_WAL_ATTRIBUTION").has_value()) {}

WalAttributionCollector::WalAttributionCollector(bool enabled)
    : enabled_(enabled), started_(std::chrono::steady_clock::now()) {}

std::string WalAttributionCollector::line(WalRole role, uint64_t index, std::string_view phase) const {
  // Milliseconds since the collector was built. For example, Writer, index 2, phase idle at 1500
  // ms gives "slice65_wal role=writer index=2 phase=idle elapsed_ms=1500".
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_);
  std::string text = "slice65_wal role=";
  text.append(wal_role_word(role));
  text.append(" index=").append(std::to_string(index));
  text.append(" phase=").append(phase);
  text.append(" elapsed_ms=").append(std::to_string(elapsed.count()));
  text.push_back('\n');
  return text;
}

void WalAttributionCollector::print(WalRole role, uint64_t index, std::string_view phase) const {
  // One write(2) of the whole line: lines of different threads never interleave.
  std::string text = line(role, index, phase);
  size_t written = 0;
  // A partial write resumes at the first unwritten byte. EINTR retries, and any other error or a
  // zero-byte write drops the rest of the line silently.
  while (written < text.size()) {
    ssize_t n = ::write(STDERR_FILENO, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    written += static_cast<size_t>(n);
  }
}

void WalAttributionCollector::register_connection(WalRole role, uint64_t index) {
  if (!enabled_) return;
  {
    std::lock_guard lock(mutex_);
    // The map entry starts as idle and not owning, though the printed phase is opened. Registering
    // again overwrites any earlier entry.
    entries_[{static_cast<uint8_t>(role), index}] = {std::string(wal_phase::kIdle), false};
  }
  print(role, index, wal_phase::kOpened);
}

void WalAttributionCollector::set(WalRole role, uint64_t index, bool owning, std::string_view phase) {
  if (!enabled_) return;
  {
    std::lock_guard lock(mutex_);
    entries_[{static_cast<uint8_t>(role), index}] = {std::string(phase), owning};
  }
  // Printed after the lock is released, so a slow standard error never delays other threads'
  // updates.
  print(role, index, phase);
}

std::vector<WalAttributionEntry> WalAttributionCollector::snapshot() const {
  std::vector<WalAttributionEntry> out;
  if (!enabled_) return out;
  std::lock_guard lock(mutex_);
  // Entries come out ordered by role number, then by index.
  for (const auto& [key, value] : entries_) {
    out.push_back(WalAttributionEntry{static_cast<WalRole>(key.first), key.second, value.first, value.second});
  }
  return out;
}

WalAttributionActivity::~WalAttributionActivity() {
  if (!collector_) return;
  // Both calls do nothing on a disabled collector.
  collector_->set(role_, index_, false, wal_phase::kCompleted);
  collector_->set(role_, index_, false, wal_phase::kIdle);
}

}  // namespace korvane
