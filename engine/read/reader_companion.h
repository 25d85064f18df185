// A reader thread's second connection, on a thread of its own: one piece of the reader's
// request at a time runs there beside the reader's own work (a search's vector arm beside
// its full-text arms, on the reader's snapshot).
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/sqlite/connection.h"

namespace korvane {

class ReaderCompanion {
 public:
  // Starts the thread ("korvane-knn-N"); nothing when it cannot be started (the reader
  // then does the whole of each request itself).
  static std::unique_ptr<ReaderCompanion> start(sql::Connection connection, std::string name);

  // Stops the thread once the piece in hand is done, then closes the connection.
  ~ReaderCompanion();
  ReaderCompanion(const ReaderCompanion&) = delete;
  ReaderCompanion& operator=(const ReaderCompanion&) = delete;

  // Hands `piece` to the companion's thread; the caller waits (finish) before anything the
  // piece refers to ends. A transaction the piece leaves open is rolled back after it.
  void run(std::function<void(sql::Connection&)> piece);
  // Waits for the piece handed over last; false when it ended by an exception (a fault
  // the reader treats as its own).
  bool finish();

 private:
  explicit ReaderCompanion(sql::Connection connection) : connection_(std::move(connection)) {}
  void loop(const std::string& name);

  sql::Connection connection_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<void(sql::Connection&)> piece_;
  bool busy_ = false;
  bool faulted_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

// Waits for a piece handed to a companion when it goes out of scope, on every path.
class CompanionPiece {
 public:
  CompanionPiece(ReaderCompanion& companion, std::function<void(sql::Connection&)> piece) : companion_(&companion) {
    companion.run(std::move(piece));
  }
  CompanionPiece(const CompanionPiece&) = delete;
  CompanionPiece& operator=(const CompanionPiece&) = delete;
  ~CompanionPiece() { (void)finish(); }
  // False when the piece faulted; true when done (or when it was waited for already).
  bool finish() {
    if (companion_ == nullptr) return true;
    ReaderCompanion* companion = companion_;
    companion_ = nullptr;
    return companion->finish();
  }

 private:
  ReaderCompanion* companion_ = nullptr;
};

}  // namespace korvane
