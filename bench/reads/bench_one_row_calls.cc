// Calls that touch one row or none, on files of 10,000 and 100,000 notes (note_corpus.h)
// side by side in one run, with a searchable vector projection declared as the README's
// example declares it (the engine opened without an embedder). Medians:
//  - purge of one deleted note (its transition to deleted not counted);
//  - crossed_boundary_since of the last minute (no row crosses);
//  - read_projection_status;
//  - a one-note write alone, and while another thread reads the projection status
//    without a pause;
//  - configure_projections with the same declaration again (nothing changes).
// A cost that follows what the call touches stays flat from one size to the other: the
// last column is the ratio of the larger size to the smaller.
// Run: build/bin/bench_one_row_calls [sizes, e.g. 10000,100000] [rounds] [work dir]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench_args.h"
#include "bench_stats.h"
#include "note_store.h"
#include "search/bench_support.h"

using namespace korvane;
using Clock = std::chrono::steady_clock;

using bench::die;

namespace {

template <class T>
void check(const Result<T>& result, const char* what) {
  if (!result) die(std::string(what) + " failed: " + result.error().text());
}

double median_of(int rounds, const std::function<void(int)>& run) {
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = Clock::now();
    run(i);
    ms.push_back(bench::ms_since(t0));
  }
  return bench::median(std::move(ms));
}

struct Figures {
  double purge = 0, crossed = 0, status = 0, write_alone = 0, write_beside_status = 0, redeclare = 0;
};

ProjectionSpec readme_projection() {
  ProjectionSpec spec;
  spec.name = "meaning";
  spec.roles = {ProjectionRole::Searchable};
  spec.vector = VectorTarget{};
  return spec;
}

Figures measure(const std::filesystem::path& dir, size_t notes, int rounds) {
  const bench::NoteFile source = bench::note_file(dir, notes);
  const std::string path = (dir / ("calls-" + std::to_string(notes) + ".db")).string();
  for (const char* suffix : {"", "-wal", "-shm", ".lock"}) std::filesystem::remove(path + suffix);
  std::filesystem::copy_file(source.path, path);
  auto engine = bench::open_engine(path);
  check(engine->configure_projections({readme_projection()}, {}), "configure_projections");
  Figures f;
  std::vector<double> purges;
  for (int i = 0; i < rounds; ++i) {
    const std::string id = "note-" + std::to_string(notes / 3 + static_cast<size_t>(i) * 3);
    check(engine->transition(id, LifecycleState::Deleted, std::nullopt), "transition");
    const auto t0 = Clock::now();
    check(engine->purge(id), "purge");
    purges.push_back(bench::ms_since(t0));
  }
  f.purge = bench::median(purges);
  f.crossed = median_of(rounds, [&](int) {
    auto crossed = engine->crossed_boundary_since(static_cast<int64_t>(std::time(nullptr)) - 60, ReadView{});
    check(crossed, "crossed_boundary_since");
    if (!crossed->empty()) die("a boundary crossed");
  });
  f.status = median_of(rounds, [&](int) { check(engine->read_projection_status(), "read_projection_status"); });
  bench::NoteCorpus extra(7);
  auto one_note = [&] {
    NodeWrite node = extra.next_write();
    node.logical_id = "extra-" + *node.logical_id;
    check(engine->write({node}), "write");
  };
  f.write_alone = median_of(rounds, [&](int) { one_note(); });
  {
    std::atomic<bool> stop{false};
    std::thread poller([&] {
      while (!stop.load()) (void)engine->read_projection_status();
    });
    f.write_beside_status = median_of(rounds, [&](int) { one_note(); });
    stop.store(true);
    poller.join();
  }
  f.redeclare = median_of(rounds, [&](int) {
    auto delta = engine->configure_projections({readme_projection()}, {});
    check(delta, "configure_projections");
    if (!delta->unchanged) die("the declaration changed");
  });
  (void)engine->close();
  for (const char* suffix : {"", "-wal", "-shm", ".lock"}) std::filesystem::remove(path + suffix);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<size_t> sizes = bench::parse_list(argc > 1 ? argv[1] : "10000,100000");
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 15;
  const std::filesystem::path dir = argc > 3 ? argv[3] : "/tmp/korvane-notes";
  if (sizes.size() != 2) die("give two sizes");
  std::printf("one-row calls, median of %d, load average %s at start\n", rounds, bench::load_averages().c_str());
  const Figures small = measure(dir, sizes[0], rounds);
  const Figures large = measure(dir, sizes[1], rounds);
  const auto line = [&](const char* call, double a, double b) {
    std::printf("%-44s %9.2f ms %9.2f ms %7.2fx\n", call, a, b, b / a);
  };
  std::printf("%-44s %12zu %12zu %8s\n", "call (notes)", sizes[0], sizes[1], "ratio");
  line("purge of one deleted note", small.purge, large.purge);
  line("crossed_boundary_since, last minute", small.crossed, large.crossed);
  line("read_projection_status", small.status, large.status);
  line("one-note write", small.write_alone, large.write_alone);
  line("one-note write beside a status poller", small.write_beside_status, large.write_beside_status);
  line("configure_projections, unchanged", small.redeclare, large.redeclare);
  std::printf("load average %s at end\n", bench::load_averages().c_str());
  return 0;
}
