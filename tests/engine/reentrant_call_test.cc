// The engine called again on a thread that is inside one of its calls: a signal handler
// run by the waits of configure_projections (which hold the writer lock and the
// projection commit hold) or of an erasure (which holds the commit hold while a helper
// thread erases). Here the handler is the interruption's check, as the Python bindings
// make it. A call that needs a lock its own thread holds is refused at once with
// OverloadedError instead of waiting for itself; a call that needs only what another
// thread holds waits for it; close() leaves the close to the running call, which stops
// at its next look, rolls back and closes the engine.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "support/engine_fixture.h"

namespace korvane::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kNotes = 100000;

// A stand-in for a signal handler: at the interruption's first question it runs `inner`
// (noting which of the engine's locks its thread holds then), and it asks the call to
// stop (as a handler that raises) unless `raise` is off.
class Handler {
 public:
  Handler(Engine& engine, std::function<Result<void>()> inner, bool raise = true)
      : engine_(engine), inner_(std::move(inner)), raise_(raise) {}

  const time::Interruption& interruption() const { return interruption_; }
  bool ran() const { return inner_result_.has_value(); }
  const Result<void>& inner_result() const { return *inner_result_; }
  std::string held_when_run() const { return held_; }

 private:
  bool ask() {
    if (!inner_result_) {
      const char* held = engine_.lock_held_by_this_thread();
      held_ = held != nullptr ? held : "";
      inner_result_.emplace(inner_());
    }
    return raise_;
  }

  Engine& engine_;
  std::function<Result<void>()> inner_;
  bool raise_;
  std::optional<Result<void>> inner_result_;
  std::string held_;
  time::Interruption interruption_{[this] { return ask(); }};
};

template <class T>
Result<void> as_void(Result<T> outcome) {
  if (!outcome) return std::unexpected(outcome.error());
  return {};
}

class ReentrantCallTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    std::vector<PreparedWrite> items;
    for (int i = 0; i < kNotes; ++i) {
      items.push_back(make_node("note",
                                R"({"text":"note )" + std::to_string(i) + R"( of a long list","tag":"t)" +
                                    std::to_string(i % 7) + R"("})",
                                "n" + std::to_string(i), "s"));
      if (items.size() == 5000) {
        ASSERT_TRUE(write(std::move(items)).has_value());
        items.clear();
      }
    }
    ASSERT_TRUE(write({make_node("note", R"({"text":"deleted"})", "gone", "other")}).has_value());
    ASSERT_TRUE(engine->transition("gone", LifecycleState::Deleted, std::nullopt).has_value());
  }

  static ProjectionSpec tag_spec() {
    ProjectionSpec spec;
    spec.name = "tag";
    spec.roles = {ProjectionRole::Filterable};
    return spec;
  }

  // The calls a handler may make, by name.
  std::function<Result<void>()> inner_call(const std::string& name) {
    if (name == "write") return [this] { return as_void(write({make_node("note", R"({"text":"late"})", "late")})); };
    if (name == "read_projections") return [this] { return as_void(engine->read_projections()); };
    if (name == "drain") return [this] { return engine->drain(1000); };
    if (name == "transition") {
      return [this] { return engine->transition("n1", LifecycleState::Deleted, std::nullopt); };
    }
    if (name == "configure_projections") return [this] { return as_void(engine->configure_projections({tag_spec()}, {})); };
    if (name == "erase_source") return [this] { return as_void(engine->erase_source("other")); };
    if (name == "purge") return [this] { return engine->purge("gone"); };
    if (name == "read_get") return [this] { return as_void(engine->read_get("n2", ReadView{})); };
    ADD_FAILURE() << name;
    return [] { return Result<void>(); };
  }

  // The two calls that ask their interruption while holding engine locks.
  Result<void> outer_call(const std::string& name, const time::Interruption& interruption) {
    if (name == "configure_projections") return as_void(engine->configure_projections({tag_spec()}, {}, interruption));
    return as_void(engine->erase_source("s", interruption));
  }

  int64_t notes_of_s() { return count("SELECT COUNT(*) FROM canonical_nodes WHERE source_id = 's'"); }
};

struct Case {
  const char* outer;
  const char* inner;
  std::optional<const char*> refused_for;  // the lock named by OverloadedError; none: the call goes through
};

TEST_F(ReentrantCallTest, ACallNeedingALockItsOwnThreadHoldsIsRefusedAtOnceAndTheOthersGoThrough) {
  const char* const writer = "writer lock";
  const char* const commits = "projection commit hold";
  // An erasure's calling thread holds the commit hold; its helper holds the writer, so a
  // write from the handler waits for the helper and the erasure then commits: last.
  const Case cases[] = {
      {"configure_projections", "write", writer},
      {"configure_projections", "read_projections", writer},
      {"configure_projections", "drain", commits},
      {"configure_projections", "transition", commits},
      {"configure_projections", "configure_projections", commits},
      {"configure_projections", "erase_source", commits},
      {"configure_projections", "purge", commits},
      {"configure_projections", "read_get", std::nullopt},
      {"erase_source", "configure_projections", commits},
      {"erase_source", "transition", commits},
      {"erase_source", "erase_source", commits},
      {"erase_source", "purge", commits},
      {"erase_source", "drain", commits},
      {"erase_source", "read_get", std::nullopt},
      {"erase_source", "write", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.inner) + " inside " + c.outer);
    Handler handler(*engine, inner_call(c.inner));
    const auto started = std::chrono::steady_clock::now();
    const Result<void> outer = outer_call(c.outer, handler.interruption());
    ASSERT_TRUE(handler.ran()) << "the call ended before its first question: enlarge the file";
    // The outer call held a lock while it asked.
    EXPECT_EQ(handler.held_when_run(), std::string(c.outer) == "erase_source" ? commits : writer);
    const Result<void>& inner = handler.inner_result();
    if (c.refused_for) {
      ASSERT_FALSE(inner.has_value());
      EXPECT_EQ(inner.error().code(), ErrorCode::OverloadedError);
      EXPECT_NE(inner.error().text().find(std::string("holds its ") + *c.refused_for), std::string::npos)
          << inner.error().text();
      EXPECT_NE(inner.error().text().find("signal handler"), std::string::npos) << inner.error().text();
    } else {
      EXPECT_TRUE(inner.has_value()) << inner.error().code_name();
    }
    // The outer call stopped as asked and kept nothing, unless the handler's own call
    // made it wait for its commit.
    if (!outer.has_value()) {
      EXPECT_EQ(outer.error().code(), ErrorCode::InterruptedError);
      EXPECT_EQ(notes_of_s(), kNotes);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 120s);  // a wait for itself lasts for ever
  }
  // Nothing stays held: the calls go through now, and the erasure had committed.
  EXPECT_EQ(notes_of_s(), 0);
  EXPECT_TRUE(engine->configure_projections({tag_spec()}, {}).has_value());
  EXPECT_TRUE(engine->purge("gone").has_value());
}

TEST_F(ReentrantCallTest, ACloseFromInsideACallStopsItAndTheCallClosesTheEngine) {
  for (const char* outer_name : {"configure_projections", "erase_source"}) {
    for (const bool raise : {false, true}) {
      SCOPED_TRACE(std::string(outer_name) + (raise ? ", then raising" : ", without raising"));
      Handler handler(*engine, [this] { return engine->close(); }, raise);
      const Result<void> outer = outer_call(outer_name, handler.interruption());
      ASSERT_TRUE(handler.ran()) << "the call ended before its first question: enlarge the file";
      EXPECT_TRUE(handler.inner_result().has_value());
      ASSERT_FALSE(outer.has_value());
      EXPECT_EQ(outer.error().code(), ErrorCode::ClosingError);
      // Closed by the time the call returned: nothing held, the lock file released.
      EXPECT_EQ(engine->lock_held_by_this_thread(), nullptr);
      EXPECT_EQ(write({make_node("note", "{}")}).error().code(), ErrorCode::ClosingError);
      auto second = Engine::open_with_choice(engine->path(), NoEmbedderChoice{});
      ASSERT_TRUE(second.has_value()) << describe_open_error(second.error());
      second->engine->close();
      // Rolled back whole.
      EXPECT_EQ(notes_of_s(), kNotes);
      EXPECT_EQ(count("SELECT COUNT(*) FROM _korvane_projection_registry"), 0);
      reopen();
    }
  }
}

}  // namespace
}  // namespace korvane::testing
