// Shared pieces of the model download tests: environment overrides, a recorder for the
// fetch's sleeps, and the server paths of a model's files.
#pragma once

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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

}  // namespace korvane::testing
