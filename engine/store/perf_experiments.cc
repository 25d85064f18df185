#include "engine/store/perf_experiments.h"

#include <sqlite3.h>

#include <charconv>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/store/pcache2/pcache2_methods.h"
#include "platform/process/environment.h"

namespace korvane {

namespace {

constexpr const char* kMasterSwitch = "KORVANE_PERF_EXPERIMENTS";

// Builds the whole line before a single fwrite and flushes at once, so each message leaves in one
// write call and is not left in a buffer.
void print_line(const std::string& text) {
  std::string line = "perf-experiment: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Presence is enough: the variable set to an empty value still turns experiments on.
bool master_switch_on(const process::Environment& environment) {
  return environment.get(kMasterSwitch).has_value();
}

// Only the exact text 1 counts; true, yes or 1 with spaces around it do not.
bool env_flag(const process::Environment& environment, const char* name) { return environment.text(name) == "1"; }

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  size_t end = s.find_last_not_of(kSpace);
  return s.substr(begin, end - begin + 1);
}

std::optional<int32_t> parse_int32(std::string_view field) {
  // from_chars refuses a leading plus, so one is stripped here; a minus after it is refused so
  // that +-5 does not parse as -5.
  if (!field.empty() && field.front() == '+') {
    field.remove_prefix(1);
    if (!field.empty() && field.front() == '-') return std::nullopt;
  }
  int32_t value = 0;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
  // Rejects overflow, trailing characters and empty input. Example: 12x stops at x and fails,
  // 2147483648 is out of range and fails, +42 gives 42.
  if (ec != std::errc() || end != field.data() + field.size() || field.empty()) return std::nullopt;
  return value;
}

struct PageCacheSlots {
  int32_t bytes = 0;
  int32_t count = 0;
};

// "<bytes>:<count>": the first two ":"-separated fields, both positive 32-bit integers.
std::optional<PageCacheSlots> parse_pagecache_spec(std::string_view spec) {
  // Example: 4096:100 gives bytes 4096 and count 100; 4096:100:9 ignores the third field; 4096
  // with no colon, 0:100 or 4096:-1 give nothing.
  size_t colon = spec.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view rest = spec.substr(colon + 1);
  auto bytes = parse_int32(spec.substr(0, colon));
  auto count = parse_int32(rest.substr(0, rest.find(':')));
  if (!bytes || !count || *bytes <= 0 || *count <= 0) return std::nullopt;
  return PageCacheSlots{*bytes, *count};
}

struct RuntimeRequest {
  bool memstatus_off = false;
  std::optional<std::string> pagecache_spec;
  std::optional<PageCacheSlots> pagecache;
  bool pcache2 = false;
};

// Shuts SQLite down, applies the requested settings and initializes it again; the result
// codes are only reported.
void reconfigure_sqlite(const RuntimeRequest& request) {
  // SQLite takes sqlite3_config only while it is shut down, so shutdown comes first and initialize
  // last; each step runs even when an earlier one failed.
  int rc_shutdown = sqlite3_shutdown();
  // -1 marks a setting that was not asked for, as the printed legend says.
  int rc_memstatus = request.memstatus_off ? sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) : -1;
  int rc_pagecache = request.pagecache ? sqlite3_config(SQLITE_CONFIG_PAGECACHE, static_cast<void*>(nullptr),
                                                        int{request.pagecache->bytes}, int{request.pagecache->count})
                                       : -1;
  int rc_pcache2 = request.pcache2 ? pcache2::install_pcache2() : -1;
  int rc_initialize = sqlite3_initialize();
  print_line("runtime-config rcs shutdown=" + std::to_string(rc_shutdown) + " memstatus=" +
             std::to_string(rc_memstatus) + " pagecache=" + std::to_string(rc_pagecache) +
             " pcache2=" + std::to_string(rc_pcache2) + " initialize=" + std::to_string(rc_initialize) +
             " (0=SQLITE_OK; 21=SQLITE_MISUSE; -1=not configured)");
}

void run_runtime_config(const process::Environment& environment) {
  if (!master_switch_on(environment)) return;
  RuntimeRequest request;
  request.memstatus_off = env_flag(environment, "KORVANE_PERF_SQLITE_MEMSTATUS_OFF");
  request.pagecache_spec = environment.text("KORVANE_PERF_SQLITE_PAGECACHE");
  request.pcache2 = env_flag(environment, "KORVANE_PERF_SQLITE_PCACHE2");
  // With nothing asked for, SQLite is not shut down at all.
  if (!request.memstatus_off && !request.pagecache_spec && !request.pcache2) return;
  if (request.pagecache_spec) {
    request.pagecache = parse_pagecache_spec(*request.pagecache_spec);
    // A malformed spec is reported and the run continues; pagecache stays empty, so that setting
    // is printed as -1.
    if (!request.pagecache) {
      print_line("bad KORVANE_PERF_SQLITE_PAGECACHE spec '" + *request.pagecache_spec +
                 "' (expect '<bytes>:<count>')");
    }
  }
  // The reconfiguration runs inside run_with_no_open_connection; a nonzero count of open
  // connections is reported as the reason it was skipped.
  size_t open = sql::run_with_no_open_connection([&] { reconfigure_sqlite(request); });
  if (open != 0) {
    print_line("runtime-config skipped: " + std::to_string(open) +
               " SQLite connection(s) of this process already open; shutting SQLite down would break "
               "them, so the configuration is left as it is");
  }
}

// ASCII letters, digits and underscore, not starting with a digit: the name goes into the SQL
// unquoted, so anything else is refused.
bool is_plain_identifier(std::string_view name) {
  if (name.empty()) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(name.front())) return false;
  for (char c : name) {
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

// PRAGMA name='value': the name must be a plain identifier, the value is a string literal.
sql::SqlResult<void> pragma_update_text(sql::Connection& connection, std::string_view name, std::string_view value) {
  if (!is_plain_identifier(name)) {
    return sql::sql_failure(sql::SqliteError::kNotSqlite, "pragma name is not a plain identifier");
  }
  // Wraps the value in single quotes and doubles each quote inside it: it's becomes 'it''s'.
  std::string literal = "'";
  for (char c : value) {
    literal += c;
    if (c == '\'') literal += '\'';
  }
  literal += '\'';
  return connection.pragma_update(name, literal);
}

struct PragmaMessages {
  const char* bad_entry;
  const char* empty_name;
  const char* applied_prefix;
  const char* applied_suffix;
  const char* failed_prefix;
};

constexpr PragmaMessages kWriterMessages{"bad writer pragma entry (expect name=value): ",
                                         "empty pragma name in writer entry: ", "applied PRAGMA ",
                                         " on writer (pre-migration)", "writer PRAGMA "};
constexpr PragmaMessages kReaderMessages{"bad pragma entry (expect name=value): ", "empty pragma name in entry: ",
                                         "applied PRAGMA ", " on reader", "PRAGMA "};

// Splits the list at commas and each entry at its first equals sign, trimming both parts. Empty
// entries, such as the middle one in a=1,,b=2, are skipped; a value may contain = but never a
// comma. Each entry is applied or reported on its own, so one bad entry does not stop the rest.
void apply_pragma_list(sql::Connection& connection, const process::Environment& environment, const char* variable,
                       const PragmaMessages& messages) {
  if (!master_switch_on(environment)) return;
  auto list = environment.text(variable);
  if (!list || list->empty()) return;
  std::string_view rest = *list;
  while (true) {
    size_t comma = rest.find(',');
    std::string_view entry = trim(rest.substr(0, comma));
    if (!entry.empty()) {
      size_t eq = entry.find('=');
      if (eq == std::string_view::npos) {
        print_line(messages.bad_entry + std::string(entry));
      } else {
        std::string name(trim(entry.substr(0, eq)));
        std::string value(trim(entry.substr(eq + 1)));
        if (name.empty()) {
          print_line(messages.empty_name + std::string(entry));
        } else if (auto ok = pragma_update_text(connection, name, value); ok) {
          print_line(messages.applied_prefix + name + "=" + value + messages.applied_suffix);
        } else {
          print_line(messages.failed_prefix + name + "=" + value + " failed: " + ok.error().message);
        }
      }
    }
    // The last entry has no comma after it; a trailing comma leaves an empty final entry, which is
    // skipped.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
}

}  // namespace

void init_perf_experiments_runtime(const process::Environment& environment) {
  static std::once_flag once;
  // The lambda catches everything, so call_once always completes and sets the flag; only the first
  // caller's environment is ever read.
  std::call_once(once, [&environment] {
    try {
      run_runtime_config(environment);
    } catch (...) {
      // A tuning switch never fails an open.
    }
  });
}

void apply_perf_experiment_writer_pragmas(sql::Connection& connection, const process::Environment& environment) {
  try {
    apply_pragma_list(connection, environment, "KORVANE_PERF_WRITER_PRAGMAS", kWriterMessages);
  } catch (...) {
  }
}

void apply_perf_experiment_reader_pragmas(sql::Connection& connection, const process::Environment& environment) {
  try {
    apply_pragma_list(connection, environment, "KORVANE_PERF_READER_PRAGMAS", kReaderMessages);
  } catch (...) {
  }
}

}  // namespace korvane
