#include "engine/store/reader_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace korvane {
namespace {

using namespace std::chrono_literals;

auto after(std::chrono::milliseconds wait) { return std::chrono::steady_clock::now() + wait; }

void wait_until_waiting(const ReaderGate& gate, uint64_t n) {
  while (gate.waiting() != n) std::this_thread::yield();
}

void wait_until_held(const ReaderGate& gate) {
  while (!gate.held()) std::this_thread::yield();
}

// A hold waits for the readers inside; readers that come meanwhile wait for the hold to
// end, then go in.
TEST(ReaderGate, AHoldWaitsForTheReadersInsideAndKeepsNewOnesOut) {
  ReaderGate gate;
  std::optional<ReaderGate::Pass> inside(gate.enter());
  std::atomic<bool> held{false};
  std::optional<ReaderGate::Hold> hold;
  std::thread holder([&] {
    hold = gate.hold(after(60s));
    held.store(true);
  });
  wait_until_held(gate);
  std::atomic<int> entered{0};
  std::vector<std::thread> arriving;
  for (int i = 0; i < 3; ++i) {
    arriving.emplace_back([&] {
      auto pass = gate.enter();
      entered.fetch_add(1);
    });
  }
  wait_until_waiting(gate, 3);
  EXPECT_FALSE(held.load());
  EXPECT_EQ(entered.load(), 0);
  inside.reset();
  holder.join();
  ASSERT_TRUE(hold.has_value());
  EXPECT_EQ(gate.inside(), 0u);
  EXPECT_EQ(entered.load(), 0);  // still held
  hold.reset();
  for (auto& t : arriving) t.join();
  EXPECT_EQ(entered.load(), 3);
  EXPECT_EQ(gate.inside(), 0u);
}

// A reader that stays inside past the deadline (here the holder itself): the hold gives
// up, and a reader that arrived meanwhile goes in; nothing waits for ever.
TEST(ReaderGate, AHoldGivesUpAtItsDeadlineAndOpensTheGateAgain) {
  ReaderGate gate;
  auto inside = gate.enter();
  std::atomic<bool> gave_up{false}, entered{false};
  std::thread reader([&] {
    while (!gate.held() && !gave_up.load()) std::this_thread::yield();
    auto pass = gate.enter();
    entered.store(true);
  });
  auto hold = gate.hold(after(300ms));
  gave_up.store(true);
  EXPECT_FALSE(hold.has_value());
  EXPECT_FALSE(gate.held());
  reader.join();
  EXPECT_TRUE(entered.load());
  EXPECT_EQ(gate.inside(), 1u);
}

// Two holds at once: readers stay out until both have ended.
TEST(ReaderGate, ReadersWaitUntilEveryHoldHasEnded) {
  ReaderGate gate;
  auto first = gate.hold(after(60s));
  auto second = gate.hold(after(60s));
  ASSERT_TRUE(first && second);
  std::atomic<bool> entered{false};
  std::thread reader([&] {
    auto pass = gate.enter();
    entered.store(true);
  });
  wait_until_waiting(gate, 1);
  first.reset();
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(entered.load());
  second.reset();
  reader.join();
  EXPECT_TRUE(entered.load());
}

}  // namespace
}  // namespace korvane
