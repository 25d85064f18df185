// What the log benchmarks share: the words their notes hold and their searches look for,
// and the size of the "-wal" file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace korvane::bench {

inline const char* const kWords[] = {"deploy", "key",    "rotates", "monday", "lunch",  "friday", "agent",  "memory",
                                     "search", "vector", "log",     "writer", "reader", "thread", "signal", "alarm"};

// The body of note `i`: three of the words, a different three for each of 4,096 notes.
inline std::string searched_note_body(uint64_t i) {
  return std::string(R"({"text":"note )") + std::to_string(i) + " " + kWords[i % 16] + " " + kWords[(i / 16) % 16] +
         " " + kWords[(i / 256) % 16] + R"( and some more words of it"})";
}

inline uint64_t wal_size(const std::string& db) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(db + "-wal", ec);
  return ec ? 0 : size;
}

}  // namespace korvane::bench
