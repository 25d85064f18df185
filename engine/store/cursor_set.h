// A set of write cursors as one bound value: the JSON array that a statement's
// "IN (SELECT value FROM json_each(?1))" reads, so that one statement covers them all.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace korvane {

std::string cursor_set_json(std::span<const int64_t> cursors);

}  // namespace korvane
