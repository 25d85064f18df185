/*
 * Looks variables up in an Environment's entry list and builds changed copies. No method here
 * alters an existing Environment: with() always returns a new one.
 */
#include "platform/process/environment.h"

#include <unistd.h>

#include "platform/text/utf8.h"

namespace korvane::process {

namespace {

// Whether `entry` is "<name>=...".
bool names(std::string_view entry, std::string_view name) {
  // The length check comes first so that entry[name.size()] is in range. "PATHX=1" does not name
  // "PATH", because its character there is 'X'.
  return entry.size() > name.size() && entry[name.size()] == '=' && entry.starts_with(name);
}

}  // namespace

Environment Environment::capture() {
  std::vector<std::string> entries;
  for (char** entry = ::environ; entry != nullptr && *entry != nullptr; ++entry) entries.emplace_back(*entry);
  return Environment(std::move(entries));
}

std::optional<std::string_view> Environment::get(std::string_view name) const {
  // A name that is empty or holds '=' finds nothing, even where an entry such as "A=b=c" would
  // otherwise match "A=b".
  if (name.empty() || name.find('=') != std::string_view::npos) return std::nullopt;
  for (const std::string& entry : entries_) {
    if (names(entry, name)) return std::string_view(entry).substr(name.size() + 1);
  }
  return std::nullopt;
}

std::optional<std::string> Environment::text(std::string_view name) const {
  const std::optional<std::string_view> value = get(name);
  if (!value || !text::is_valid_utf8(*value)) return std::nullopt;
  return std::string(*value);
}

Environment Environment::with(std::string_view name, std::optional<std::string_view> value) const {
  std::vector<std::string> entries;
  entries.reserve(entries_.size() + 1);
  for (const std::string& entry : entries_) {
    if (!names(entry, name)) entries.push_back(entry);
  }
  // The new entry goes last, after the kept entries in their order. A name that was absent is
  // simply added.
  if (value) entries.push_back(std::string(name) + "=" + std::string(*value));
  return Environment(std::move(entries));
}

}  // namespace korvane::process
