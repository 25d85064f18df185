// A copy of a process environment ("NAME=value" entries, in their order), taken at one
// moment. The settings of an operation are read from such a copy, and a child process is
// given one, so that no thread working for the operation reads the environment itself:
// `environ` belongs to whoever may change it (setenv, putenv, unsetenv), and in a Python
// host that is any thread holding the interpreter lock. A thread that reads it without
// that lock can meet an array that another thread is reallocating.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::process {

class Environment {
 public:
  // No variables at all.
  Environment() = default;
  // These entries, each "NAME=value" (an entry without "=" names nothing).
  explicit Environment(std::vector<std::string> entries) : entries_(std::move(entries)) {}

  // This process's environment now. It reads `environ`: call it only where nothing else can
  // change the environment meanwhile (in a Python host, with the interpreter lock held).
  static Environment capture();

  // The value of the first entry named `name`, as getenv finds it; none when there is none.
  std::optional<std::string_view> get(std::string_view name) const;
  // The value when it is present and valid UTF-8 (a value that is not counts as absent).
  std::optional<std::string> text(std::string_view name) const;

  // A copy with `name` set to `value` (every earlier entry of that name replaced), or,
  // with none, removed.
  Environment with(std::string_view name, std::optional<std::string_view> value) const;

  const std::vector<std::string>& entries() const { return entries_; }

 private:
  std::vector<std::string> entries_;
};

}  // namespace korvane::process
