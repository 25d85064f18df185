// Erasure, purge and transition while the embedder has a backlog. A slow embedder (a
// fixed sleep per text) and 5,000 queued documents keep the projection runtime busy for
// much longer than any of the operations should take, while another thread writes one
// embeddable document every 20 ms. Each operation is timed with the runtime idle (the
// baseline, same run) and then under the backlog; prints the medians, the worst case,
// the failures and the ratio of backlog to idle.
//
//   bench_erasure_backlog [queued documents = 5000] [rounds = 5] [embed ms per text = 5]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_stats.h"
#include "engine/engine.h"
#include "erasure/erasure_bench_support.h"

using namespace korvane;
using bench::die;
using Clock = std::chrono::steady_clock;

namespace {

class SlowEmbedder : public Embedder {
 public:
  explicit SlowEmbedder(std::chrono::microseconds per_text) : per_text_(per_text) {}
  EmbedderIdentity identity() const override { return EmbedderIdentity("slow-bench-embedder", "r1", 16); }
  std::expected<Vector, EmbedderError> embed(std::string_view text) const override {
    std::this_thread::sleep_for(per_text_);
    Vector out(16, 0.0f);
    for (size_t i = 0; i < text.size(); ++i) out[i % 16] += static_cast<float>(static_cast<unsigned char>(text[i]));
    return out;
  }

 private:
  std::chrono::microseconds per_text_;
};

NodeWrite note(const std::string& body, const std::string& source, std::optional<std::string> logical_id = {}) {
  NodeWrite n;
  n.kind = "note";
  n.body = body;
  n.source_id = source;
  n.logical_id = std::move(logical_id);
  return n;
}

void write_or_die(Engine& engine, std::vector<PreparedWrite> items) {
  if (!engine.write(items)) die("write failed");
}

struct Timings {
  std::vector<double> erase, purge, transition;
  int failures = 0;

  // Runs one operation, adds its time to `into`; false (reported) when it failed.
  template <class Op>
  bool time(const char* name, std::vector<double>& into, Op op) {
    const auto start = Clock::now();
    auto done = op();
    into.push_back(bench::ms_since(start));
    if (done) return true;
    ++failures;
    std::fprintf(stderr, "%s: %s after %.0f ms\n", name, std::string(done.error().code_name()).c_str(), into.back());
    return false;
  }
};

// One round: a source of 20 nodes erased, a node moved to deleted, then purged.
void one_round(Engine& engine, int round, Timings& t) {
  const std::string tag = std::to_string(round) + "-" + std::to_string(Clock::now().time_since_epoch().count());
  std::vector<PreparedWrite> items;
  for (int i = 0; i < 20; ++i) items.push_back(note("victim text " + tag + " " + std::to_string(i), "victim-" + tag));
  items.push_back(note("purge me " + tag, "keep", "p-" + tag));
  write_or_die(engine, items);

  t.time("erase_source", t.erase, [&] { return engine.erase_source("victim-" + tag); });
  if (!t.time("transition", t.transition,
              [&] { return engine.transition("p-" + tag, LifecycleState::Deleted, std::string("bench")); })) {
    return;
  }
  t.time("purge", t.purge, [&] { return engine.purge("p-" + tag); });
}

double worst(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

uint64_t pending_rows(Engine& engine) {
  auto readiness = engine.read_embedding_readiness();
  return readiness ? readiness->pending_count : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int queued = argc > 1 ? std::atoi(argv[1]) : 5000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const int embed_ms = argc > 3 ? std::atoi(argv[3]) : 5;
  const auto dir = std::filesystem::temp_directory_path() / ("korvane-backlog-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);

  auto embedder = std::make_shared<SlowEmbedder>(std::chrono::milliseconds(embed_ms));
  auto opened = Engine::open_with_choice((dir / "backlog.db").string(), CustomEmbedderChoice{embedder});
  if (!opened) die("open failed");
  Engine& engine = *opened->engine;
  ProjectionSpec dense;
  dense.name = "dense";
  dense.roles = {ProjectionRole::Searchable};
  dense.vector = VectorTarget{};
  if (!engine.configure_projections({dense}, {})) die("configure failed");
  write_or_die(engine, {note("warm up", "keep")});
  if (!engine.drain(60'000)) die("drain failed");

  Timings idle;
  for (int r = 0; r < rounds; ++r) {
    one_round(engine, r, idle);
    if (!engine.drain(60'000)) die("drain failed");
  }

  for (int done = 0; done < queued; done += 500) {
    std::vector<PreparedWrite> items;
    for (int i = done; i < std::min(queued, done + 500); ++i) items.push_back(note("queued document " + std::to_string(i), "bulk"));
    write_or_die(engine, items);
  }
  std::atomic<bool> stop{false};
  std::atomic<int> background_writes{0};
  std::thread writer([&] {
    for (int i = 0; !stop.load(); ++i) {
      if (engine.write({note("live write " + std::to_string(i), "live")})) background_writes.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const uint64_t pending_before = pending_rows(engine);
  Timings busy;
  for (int r = 0; r < rounds; ++r) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // live writes land between the rounds
    one_round(engine, rounds + r, busy);
  }
  const uint64_t pending_after = pending_rows(engine);
  stop.store(true);
  writer.join();

  std::printf("embedder %d ms per text; %d documents queued; a writer thread every 20 ms (%d writes)\n", embed_ms,
              queued, background_writes.load());
  std::printf("pending rows: %llu before the timed rounds, %llu after\n",
              static_cast<unsigned long long>(pending_before), static_cast<unsigned long long>(pending_after));
  auto line = [](const char* name, const std::vector<double>& a, const std::vector<double>& b) {
    const double ma = bench::median(a), mb = bench::median(b);
    std::printf("%-12s idle median %8.1f ms | backlog median %8.1f ms, worst %8.1f ms | ratio %.2f\n", name, ma, mb,
                worst(b), ma > 0 ? mb / ma : 0.0);
  };
  line("erase_source", idle.erase, busy.erase);
  line("transition", idle.transition, busy.transition);
  line("purge", idle.purge, busy.purge);
  std::printf("failures: idle %d, backlog %d; load %s\n", idle.failures, busy.failures, bench::load_averages().c_str());
  engine.close();
  std::filesystem::remove_all(dir);
  return 0;
}
