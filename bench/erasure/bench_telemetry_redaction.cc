// What telemetry files cost an erasure, in four parts (all by default, or those named):
//
// erasure: three files of the same notes, each erased from in the same rounds with
//   telemetry off in that session: one that remembers a telemetry file of 100 MB listing
//   none of the erased ids, one whose file lists some of them (so it is rewritten every
//   round), and one that remembers no telemetry file at all (the baseline, measured in the
//   same run). Each round erases a source of 1 row and a source of 40 rows. Prints the
//   median time of each erasure and the ratio to the baseline; an erasure of a few rows
//   with a file listing none of its ids should stay within 10x.
// shapes: the redaction of one file of 16 MB whose lines all name one erased id, with
//   every erased id occurring, or with 1, 15 or 16 others that occur nowhere and sort
//   before it (17 ids take the hashed filter), and of the same file for 16 ids that occur
//   nowhere: median time, and its ratio to a plain read of the file in the same run.
// breaks: the redaction of a file of 200 MB with line breaks and of the same bytes without
//   any, one record in a thousand naming the erased id or every one, each in a child
//   process: time and the most memory it held above what it held before.
// wait: an engine with telemetry on a file of 100 MB searches on another thread while it
//   erases sources listed in the file (replaced, then rewritten in place as it has a second
//   name): the longest search during the erasures against the median search; and the
//   longest a bare append waits while the file is redacted.
//
//   bench_telemetry_redaction [telemetry MB = 100] [rounds = 5] [parts = erasure,shapes,breaks,wait]
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_stats.h"
#include "engine/engine.h"
#include "engine/search/search_reply.h"
#include "engine/search/search_request.h"
#include "engine/telemetry/telemetry_append.h"
#include "engine/telemetry/telemetry_file_redaction.h"
#include "erasure/erasure_bench_support.h"

using namespace korvane;
using bench::die;
using bench::open_engine;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kBackground = 2000;
const size_t kSizes[] = {1, 40};

std::string victim(size_t rows, int round) { return "victim-" + std::to_string(rows) + "-" + std::to_string(round); }

NodeWrite note(std::string logical_id, std::string source, size_t i) {
  NodeWrite n;
  n.kind = "note";
  n.body = "{\"text\":\"note " + std::to_string(i) + " about the weekly deploy and the rotating keys\"}";
  n.source_id = std::move(source);
  n.logical_id = std::move(logical_id);
  return n;
}

// A query record as the engine writes it, listing `ids`.
std::string record(uint64_t seq, const std::vector<std::string>& ids) {
  std::string arm = "{", result = "[", stable = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    const std::string cursor = std::to_string(1000 + (seq * 7 + i) % kBackground);
    arm += (i ? "," : "") + ("\"" + cursor + "\":\"text\"");
    result += (i ? "," : "") + cursor;
    stable += (i ? ",\"" : "\"") + ids[i] + "\"";
  }
  return "{\"arm_of\":" + arm + "},\"query_chars\":24,\"query_id\":\"q1760000000000000-" + std::to_string(seq) +
         "\",\"result_ids\":" + result + "],\"result_stable_ids\":" + stable +
         "],\"schema_version\":1,\"ts_monotonic_ms\":" + std::to_string(seq * 3) + ",\"type\":\"event\"}\n";
}

// `megabytes` of records listing background notes; with `victims`, each of their ids is
// listed once as well, spread over the file.
void write_telemetry(const std::string& path, size_t megabytes, const std::vector<std::string>& victims) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::mt19937_64 rng(7);
  const size_t target = megabytes << 20;
  size_t written = 0, next_victim = 0;
  for (uint64_t seq = 0; written < target; ++seq) {
    std::vector<std::string> ids;
    for (int i = 0; i < 10; ++i) ids.push_back("l:bg-" + std::to_string(rng() % kBackground));
    if (next_victim < victims.size() && written >= next_victim * target / victims.size()) {
      ids[3] = "l:" + victims[next_victim++];
    }
    const std::string line = record(seq, ids);
    out << line;
    written += line.size();
  }
  if (!out) die("could not write the telemetry file");
}

enum class Telemetry { None, ListsNone, ListsSome };

struct Setup {
  std::string db;
  std::vector<double> ms[2];  // by size
};

void build(Setup& setup, const std::filesystem::path& dir, Telemetry telemetry, size_t megabytes, int rounds) {
  setup.db = (dir / "memory.db").string();
  auto engine = open_engine(setup.db);
  std::vector<PreparedWrite> items;
  for (size_t i = 0; i < kBackground; ++i) items.push_back(note("bg-" + std::to_string(i), "bg", i));
  std::vector<std::string> victim_ids;
  for (int round = -1; round < rounds; ++round) {
    for (size_t rows : kSizes) {
      for (size_t i = 0; i < rows; ++i) {
        const std::string id = victim(rows, round) + "-" + std::to_string(i);
        items.push_back(note(id, victim(rows, round), i));
        victim_ids.push_back(id);
      }
    }
  }
  bench::write_in_batches(*engine, items);
  if (telemetry != Telemetry::None) {
    const std::string sink = (dir / "telemetry.jsonl").string();
    if (!engine->enable_telemetry(sink)) die("enable_telemetry failed");
    write_telemetry(sink, megabytes, telemetry == Telemetry::ListsSome ? victim_ids : std::vector<std::string>{});
  }
  // The first erasure of a file rebuilds its full-text indexes once: not measured.
  for (size_t rows : kSizes) {
    if (!engine->erase_source(victim(rows, -1))) die("warm-up erasure failed");
  }
  if (!engine->close()) die("close failed");
}

void measure(Setup& setup, Engine& engine, int round) {
  for (size_t s = 0; s < 2; ++s) {
    const auto start = Clock::now();
    auto report = engine.erase_source(victim(kSizes[s], round));
    setup.ms[s].push_back(bench::ms_since(start));
    if (!report || report->nodes_excised != kSizes[s]) die("erasure failed");
  }
}

void erasure_part(const std::filesystem::path& root, size_t megabytes, int rounds) {
  const char* names[] = {"no telemetry file", "file listing none of the ids", "file listing some of the ids"};
  Setup setups[3];
  for (int t = 0; t < 3; ++t) {
    const auto dir = root / std::to_string(t);
    std::filesystem::create_directories(dir);
    build(setups[t], dir, static_cast<Telemetry>(t), megabytes, rounds);
  }
  // Telemetry off in the measured sessions; the rounds interleaved, so that the machine's
  // load falls on all three alike.
  std::shared_ptr<Engine> engines[3];
  for (int t = 0; t < 3; ++t) engines[t] = open_engine(setups[t].db);
  for (int round = 0; round < rounds; ++round) {
    for (int t = 0; t < 3; ++t) measure(setups[t], *engines[t], round);
  }
  for (auto& engine : engines) {
    if (!engine->close()) die("close failed");
  }
  std::printf("telemetry file %zu MB, %d rounds, load %s\n", megabytes, rounds, bench::load_averages().c_str());
  std::printf("%-32s %14s %14s\n", "remembered telemetry", "1 row (ms)", "40 rows (ms)");
  for (int t = 0; t < 3; ++t) {
    std::printf("%-32s %14.2f %14.2f\n", names[t], bench::median(setups[t].ms[0]), bench::median(setups[t].ms[1]));
  }
  for (int t = 1; t < 3; ++t) {
    std::printf("ratio %-26s %13.1fx %13.1fx\n", names[t],
                bench::median(setups[t].ms[0]) / bench::median(setups[0].ms[0]),
                bench::median(setups[t].ms[1]) / bench::median(setups[0].ms[1]));
  }
}

// ---- shapes: one file's redaction by the shape of the erased ids ----

// `megabytes` of records, each naming "l:zz-present" (or one in `every`) and one of
// "l:zz-0".."l:zz-14"; without line breaks, with a space in their place.
void write_named_everywhere(const std::string& path, size_t megabytes, bool line_breaks = true, uint64_t every = 1) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const size_t target = megabytes << 20;
  for (uint64_t seq = 0, written = 0; written < target; ++seq) {
    std::string line = record(seq, {"l:bg-" + std::to_string(seq % kBackground),
                                     seq % every == 0 ? "l:zz-present" : "l:bg-" + std::to_string(seq % 7),
                                     "l:zz-" + std::to_string(seq % 15)});
    if (!line_breaks) line.back() = ' ';
    out << line;
    written += line.size();
  }
  if (!out) die("could not write the telemetry file");
}

double plain_read_ms(const std::string& path) {
  const auto start = Clock::now();
  std::ifstream in(path, std::ios::binary);
  std::vector<char> buffer(size_t{1} << 20);
  while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
  }
  return bench::ms_since(start);
}

void shapes_part(const std::filesystem::path& root, int rounds) {
  const size_t megabytes = 16;
  std::filesystem::create_directories(root);
  const std::string original = (root / "original.jsonl").string(), file = (root / "t.jsonl").string();
  write_named_everywhere(original, megabytes);
  struct Shape {
    const char* name;
    ErasedIdSet erased;
  };
  std::vector<Shape> shapes = {{"none occurs (16 absent ids)", {}},
                               {"every erased id occurs (16)", {"l:zz-present"}},
                               {"1 absent id", {"l:zz-present"}},
                               {"15 absent ids", {"l:zz-present"}},
                               {"16 absent ids (hashed filter)", {"l:zz-present"}}};
  for (int i = 0; i < 15; ++i) shapes[1].erased.insert("l:zz-" + std::to_string(i));
  const int absent[] = {16, 0, 1, 15, 16};
  for (size_t s = 0; s < shapes.size(); ++s) {
    for (int i = 0; i < absent[s]; ++i) shapes[s].erased.insert("l:aa-absent-" + std::to_string(i));
  }
  std::vector<double> read_ms, ms[5];
  for (int round = 0; round < rounds; ++round) {
    read_ms.push_back(plain_read_ms(original));
    for (size_t s = 0; s < shapes.size(); ++s) {
      std::filesystem::copy_file(original, file, std::filesystem::copy_options::overwrite_existing);
      const auto start = Clock::now();
      if (!redact_telemetry_file(file, shapes[s].erased)) die("redaction failed");
      ms[s].push_back(bench::ms_since(start));
    }
  }
  std::printf("\none file of %zu MB whose lines all name an erased id, %d rounds, load %s\n", megabytes, rounds,
              bench::load_averages().c_str());
  std::printf("%-34s %10s %12s\n", "erased ids", "ms", "x plain read");
  std::printf("%-34s %10.1f %12s\n", "(a plain read of the file)", bench::median(read_ms), "1.0x");
  for (size_t s = 0; s < shapes.size(); ++s) {
    std::printf("%-34s %10.1f %11.1fx\n", shapes[s].name, bench::median(ms[s]), bench::median(ms[s]) / bench::median(read_ms));
  }
}

// ---- breaks: with line breaks and without ----

long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
  }
  return -1;
}

// The redaction of `file` in a child process: its time and the most memory it held above
// what it held before (MiB; -1 when the system cannot say).
std::pair<double, double> redaction_in_child(const std::string& file, const ErasedIdSet& erased) {
  int out[2];
  if (::pipe(out) != 0) die("pipe failed");
  const pid_t child = fork();
  if (child == 0) {
    const long before = status_kib("VmRSS:");
    const bool reset = static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5" << std::flush);
    const auto start = Clock::now();
    if (!redact_telemetry_file(file, erased)) _exit(2);
    double figures[2] = {bench::ms_since(start), reset ? (status_kib("VmHWM:") - before) / 1024.0 : -1};
    if (::write(out[1], figures, sizeof figures) != sizeof figures) _exit(3);
    _exit(0);
  }
  ::close(out[1]);
  double figures[2] = {0, 0};
  const bool read = ::read(out[0], figures, sizeof figures) == sizeof figures;
  ::close(out[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!read || !WIFEXITED(status) || WEXITSTATUS(status) != 0) die("the redaction in a child process failed");
  return {figures[0], figures[1]};
}

void breaks_part(const std::filesystem::path& root, size_t megabytes, int rounds) {
  std::filesystem::create_directories(root);
  const std::string file = (root / "t.jsonl").string();
  std::printf("\none file of %zu MB, with line breaks and without any, load %s\n", megabytes,
              bench::load_averages().c_str());
  std::printf("%-46s %10s %16s\n", "records naming the erased id", "ms", "peak MiB above");
  for (uint64_t every : {uint64_t{1000}, uint64_t{1}}) {
    const std::string lines = (root / "lines.jsonl").string(), none = (root / "none.jsonl").string();
    write_named_everywhere(lines, megabytes, true, every);
    write_named_everywhere(none, megabytes, false, every);
    std::vector<double> ms[2], mib[2];
    for (int round = 0; round < std::max(1, rounds / 2); ++round) {
      for (int which = 0; which < 2; ++which) {
        std::filesystem::copy_file(which == 0 ? lines : none, file, std::filesystem::copy_options::overwrite_existing);
        const auto [time, memory] = redaction_in_child(file, {"l:zz-present"});
        ms[which].push_back(time);
        mib[which].push_back(memory);
      }
    }
    const std::string share = every == 1 ? "every one" : "one in " + std::to_string(every);
    const char* names[] = {", with line breaks", ", without any"};
    for (int which = 0; which < 2; ++which) {
      std::printf("%-46s %10.0f %16.1f\n", (share + names[which]).c_str(), bench::median(ms[which]),
                  bench::median(mib[which]));
    }
    std::printf("%-46s %9.2fx %15.2fx\n", "  ratio without / with", bench::median(ms[1]) / bench::median(ms[0]),
                bench::median(mib[1]) / std::max(0.1, bench::median(mib[0])));
  }
}

// ---- wait: how long searches and appends wait for a redaction ----

Result<SearchResult> search(Engine& engine) {
  HybridSearchRequest request;
  request.query = "deploy keys";
  request.limit = 10;
  return engine.search_reranked_view_with_limit(request);
}

void wait_part(const std::filesystem::path& root, size_t megabytes, int rounds) {
  std::filesystem::create_directories(root);
  const std::string db = (root / "memory.db").string(), sink = (root / "telemetry.jsonl").string();
  const std::string second_name = (root / "second-name.jsonl").string();
  auto engine = open_engine(db);
  std::vector<PreparedWrite> items;
  for (size_t i = 0; i < kBackground; ++i) items.push_back(note("bg-" + std::to_string(i), "bg", i));
  std::vector<std::string> victims;
  for (int round = 0; round < 2 * rounds; ++round) {
    victims.push_back(victim(1, round) + "-0");
    items.push_back(note(victims.back(), victim(1, round), 0));
  }
  bench::write_in_batches(*engine, items);
  if (!engine->erase_source(victim(1, 2 * rounds))) die("warm-up erasure failed");  // the one-time index rebuild
  write_telemetry(sink, megabytes, victims);
  if (!engine->enable_telemetry(sink)) die("enable_telemetry failed");

  struct Search {
    Clock::time_point start;
    double ms;
  };
  std::vector<Search> searches;
  std::atomic<bool> stop{false};
  std::thread searcher([&] {
    while (!stop.load()) {
      const auto start = Clock::now();
      if (!search(*engine)) die("search failed");
      searches.push_back({start, bench::ms_since(start)});
    }
  });
  std::vector<std::pair<Clock::time_point, Clock::time_point>> erasures[2];
  std::this_thread::sleep_for(std::chrono::seconds(1));
  for (int in_place = 0; in_place < 2; ++in_place) {
    if (in_place == 1) std::filesystem::create_hard_link(sink, second_name);
    for (int round = 0; round < rounds; ++round) {
      const auto start = Clock::now();
      if (!engine->erase_source(victim(1, in_place * rounds + round))) die("erasure failed");
      erasures[in_place].push_back({start, Clock::now()});
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
  }
  stop.store(true);
  searcher.join();
  std::filesystem::remove(second_name);

  std::vector<double> outside;
  double longest[2] = {0, 0}, erasure_ms[2][1] = {{0}, {0}};
  std::vector<double> erasure_times[2];
  for (const Search& s : searches) {
    bool during = false;
    for (int k = 0; k < 2; ++k) {
      for (const auto& [from, to] : erasures[k]) {
        const auto end = s.start + std::chrono::microseconds(static_cast<int64_t>(s.ms * 1000));
        if (end >= from && s.start <= to) {
          longest[k] = std::max(longest[k], s.ms);
          during = true;
        }
      }
    }
    if (!during) outside.push_back(s.ms);
  }
  for (int k = 0; k < 2; ++k) {
    for (const auto& [from, to] : erasures[k]) {
      erasure_times[k].push_back(std::chrono::duration<double, std::milli>(to - from).count());
    }
    erasure_ms[k][0] = bench::median(erasure_times[k]);
  }

  // A bare append beside a redaction of the same file (rewritten each round).
  double longest_append[2] = {0, 0};
  for (int in_place = 0; in_place < 2; ++in_place) {
    for (int round = 0; round < rounds; ++round) {
      write_telemetry(sink, megabytes, {"redacted-" + std::to_string(round)});
      if (in_place == 1) std::filesystem::create_hard_link(sink, second_name);
      std::atomic<bool> done{false};
      std::thread appender([&] {
        const nlohmann::json value = {{"query_id", "q9-1"}, {"type", "event"}};
        while (!done.load()) {
          const auto start = Clock::now();
          if (append_jsonl(sink, value)) die("append failed");
          longest_append[in_place] = std::max(longest_append[in_place], bench::ms_since(start));
        }
      });
      if (!redact_telemetry_file(sink, {"l:redacted-" + std::to_string(round)})) die("redaction failed");
      done.store(true);
      appender.join();
      std::filesystem::remove(second_name);
    }
  }
  if (!engine->close()) die("close failed");

  std::printf("\nsearches beside erasures, telemetry on a file of %zu MB, %d erasures each, load %s\n", megabytes,
              rounds, bench::load_averages().c_str());
  std::printf("median search outside the erasures: %.1f ms (%zu searches)\n", bench::median(outside), searches.size());
  const char* names[] = {"file replaced", "file rewritten in place"};
  std::printf("%-26s %16s %24s %26s\n", "", "erasure (ms)", "longest search (ms)", "longest bare append (ms)");
  for (int k = 0; k < 2; ++k) {
    std::printf("%-26s %16.0f %24.1f %26.1f\n", names[k], erasure_ms[k][0], longest[k], longest_append[k]);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::string parts = argc > 3 ? argv[3] : "erasure,shapes,breaks,wait";
  const std::filesystem::path root = std::filesystem::temp_directory_path() /
                                     ("bench_telemetry_redaction." + std::to_string(::getpid()));
  const auto wanted = [&](const char* part) { return parts.find(part) != std::string::npos; };
  if (wanted("erasure")) erasure_part(root / "erasure", megabytes, rounds);
  if (wanted("shapes")) shapes_part(root / "shapes", rounds);
  if (wanted("breaks")) breaks_part(root / "breaks", 2 * megabytes, rounds);
  if (wanted("wait")) wait_part(root / "wait", megabytes, rounds);
  std::filesystem::remove_all(root);
  return 0;
}
