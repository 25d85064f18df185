// The caller's interruption ends every wait of the engine within a few polls, with
// InterruptedError and before anything of the operation is written; the waits ask it with
// none of the engine's locks held; afterwards the engine goes on working.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "support/fake_provider.h"
#include "support/projection_fixture.h"
#include "support/test_embedders.h"

namespace korvane::testing {
namespace {

using namespace std::chrono_literals;
using S = LifecycleState;

// An interruption that is requested at its third question. At every question another
// thread takes the engine's projection state and writer locks: a wait asking while it
// holds one of them would block that thread (the question then counts as made with a lock
// held, and the interruption is requested at once so the test ends).
class ProbingInterruption {
 public:
  explicit ProbingInterruption(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}

  const time::Interruption& interruption() const { return interruption_; }
  int asked() const { return asked_; }
  bool asked_with_a_lock_held() const { return lock_held_; }

 private:
  bool ask() {
    ++asked_;
    auto taken = std::make_shared<std::promise<void>>();
    auto future = taken->get_future();
    std::thread([engine = engine_, taken] {
      (void)engine->projection().snapshot();
      (void)engine->read_embedding_readiness();
      taken->set_value();
    }).detach();
    if (future.wait_for(30s) != std::future_status::ready) lock_held_ = true;
    return lock_held_ || asked_ >= 3;
  }

  std::shared_ptr<Engine> engine_;
  int asked_ = 0;
  bool lock_held_ = false;
  time::Interruption interruption_{[this] { return ask(); }};
};

// The processes whose parent is this one (zombies included).
std::vector<int> child_processes() {
  std::vector<int> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream fields(stat.substr(paren + 1));
    std::string state;
    int parent = 0;
    if (fields >> state >> parent && parent == ::getpid()) found.push_back(std::stoi(name));
  }
  return found;
}

struct Waiting {
  const char* name;
  std::function<Result<void>(const time::Interruption&)> run;
  std::function<void()> expect_unchanged;
};

void expect_interrupted(const Waiting& op, const ProbingInterruption& probe) {
  const auto started = std::chrono::steady_clock::now();
  auto outcome = op.run(probe.interruption());
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(outcome.has_value()) << op.name;
  EXPECT_EQ(outcome.error().code(), ErrorCode::InterruptedError) << op.name;
  EXPECT_EQ(probe.asked(), 3) << op.name;
  EXPECT_FALSE(probe.asked_with_a_lock_held()) << op.name;
  EXPECT_LT(waited, 20s) << op.name;  // the waits themselves last a minute or more
  op.expect_unchanged();
}

TEST_F(ProjectionTest, AnInterruptionEndsDrainAndTheWaitsForAProjectionCommit) {
  open(std::make_shared<SlowEmbedder>(20ms));
  enrol("note");
  ASSERT_TRUE(engine->write({make_node("note", "erase me", "v", "victim")}).has_value());
  ASSERT_TRUE(engine->write({make_node("note", "purge me", "p"), make_node("note", "keep me", "q")}).has_value());
  ASSERT_TRUE(engine->transition("p", S::Deleted, std::nullopt).has_value());
  ASSERT_TRUE(write_nodes("note", 400).has_value());  // seconds of embedding
  ProjectionSpec tag;
  tag.name = "tag";
  tag.roles = {ProjectionRole::Filterable};

  const auto nodes = [&](const std::string& where) {
    return count("SELECT COUNT(*) FROM canonical_nodes WHERE " + where);
  };
  const std::vector<Waiting> operations = {
      {"drain", [&](const time::Interruption& i) { return engine->drain(60'000, i); },
       [&] { EXPECT_GT(engine->read_embedding_readiness()->pending_count, 0u); }},
      {"erase_source",
       [&](const time::Interruption& i) -> Result<void> {
         auto report = engine->erase_source("victim", i);
         if (!report) return std::unexpected(report.error());
         return {};
       },
       [&] { EXPECT_EQ(nodes("source_id = 'victim'"), 1); }},
      {"purge", [&](const time::Interruption& i) { return engine->purge("p", i); },
       [&] { EXPECT_EQ(nodes("logical_id = 'p'"), 1); }},
      {"transition", [&](const time::Interruption& i) { return engine->transition("q", S::Deleted, std::nullopt, i); },
       [&] { EXPECT_EQ(nodes("logical_id = 'q' AND state = 'active'"), 1); }},
      {"configure_projections",
       [&](const time::Interruption& i) -> Result<void> {
         auto delta = engine->configure_projections({tag}, {}, i);
         if (!delta) return std::unexpected(delta.error());
         return {};
       },
       [&] { EXPECT_TRUE(engine->read_projections()->empty()); }},
  };
  for (const Waiting& op : operations) {
    SCOPED_TRACE(op.name);
    ProbingInterruption probe(engine);
    if (std::string_view(op.name) == "drain") {
      expect_interrupted(op, probe);
      continue;
    }
    // A projection commit in progress: the operation waits for it.
    std::unique_lock commit(engine->projection().shared()->commit_lock);
    expect_interrupted(op, probe);
    commit.unlock();
    // Nothing is left held: the same operation now goes through.
    EXPECT_TRUE(op.run(time::Interruption::none()).has_value());
  }
}

class ProviderInterruptionTest : public EngineTest {};

TEST_F(ProviderInterruptionTest, AnInterruptionEndsTheWaitsOnAProviderChildAndTheChild) {
  ASSERT_TRUE(write({make_edge("s", "o", std::nullopt, "e1", "likes")}).has_value());
  const std::vector<ExtractDocument> small{{"doc-1", "a knows b"}};
  // A child that stops reading makes the write of a large request wait for room.
  const std::vector<ExtractDocument> large{{"doc-1", std::string(3 * 1024 * 1024, 'x')}};
  const auto ingest = [&](const std::string& mode, const std::vector<ExtractDocument>& documents) {
    return [&, mode](const time::Interruption& i) -> Result<void> {
      auto receipt = engine->ingest_with_extractor(fake_provider(dir, mode), documents, i);
      if (!receipt) return std::unexpected(receipt.error());
      return {};
    };
  };
  const auto no_child_left = [] { EXPECT_EQ(child_processes(), std::vector<int>{}); };
  const std::vector<Waiting> operations = {
      {"ingest, waiting for the reply", ingest("hang", small), no_child_left},
      {"ingest, waiting to write", ingest("deaf", large), no_child_left},
      {"consolidate, waiting for the reply",
       [&](const time::Interruption& i) -> Result<void> {
         auto receipt = engine->consolidate_with_provider(fake_provider(dir, "hang"), {{"s", "likes"}}, i);
         if (!receipt) return std::unexpected(receipt.error());
         return {};
       },
       no_child_left},
  };
  for (const Waiting& op : operations) {
    SCOPED_TRACE(op.name);
    ProbingInterruption probe(engine);
    expect_interrupted(op, probe);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM canonical_nodes"), 0);
  EXPECT_TRUE(write({make_node("note", R"({"t":"after"})", "after")}).has_value());
}

}  // namespace
}  // namespace korvane::testing
