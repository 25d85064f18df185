// Shared pieces of the model download tests: environment overrides, a recorder for the
// fetch's sleeps, the server paths of a model's files, and what makes a fetch wait.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs/deadline_lock.h"
#include "support/local_http_server.h"

namespace korvane::testing {

// Sets (or unsets) an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Records the waits between download attempts instead of sleeping.
struct SleepRecorder {
  std::mutex mutex;
  std::vector<long> waits_ms;
  auto sleeper() {
    return [this](std::chrono::milliseconds duration) {
      std::lock_guard<std::mutex> lock(mutex);
      waits_ms.push_back(static_cast<long>(duration.count()));
    };
  }
};

inline std::string resolve_path(const std::string& model_id, const std::string& revision, const std::string& file) {
  return "/" + model_id + "/resolve/" + revision + "/" + file;
}

// Answers that make every attempt of a download fail and be retried after a sleep.
inline std::vector<ScriptedReply> unavailable_three_times() {
  return {ScriptedReply::status_only(503), ScriptedReply::status_only(503), ScriptedReply::status_only(503)};
}

// The lock of a model directory, taken as another process fetching into it holds it.
inline fs::HeldLock hold_cache_lock(const std::filesystem::path& model_dir) {
  std::filesystem::create_directories(model_dir);
  auto lock = fs::lock_with_deadline(model_dir / ".lock", std::chrono::steady_clock::now(), std::chrono::milliseconds(1));
  EXPECT_TRUE(lock);
  return lock ? std::move(*lock) : fs::HeldLock();
}

}  // namespace korvane::testing
