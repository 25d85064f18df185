/*
 * Joins the cursors into a JSON array text with no spaces; an empty span gives "[]".
 */
#include "engine/store/cursor_set.h"

namespace korvane {

std::string cursor_set_json(std::span<const int64_t> cursors) {
  std::string list = "[";
  for (int64_t cursor : cursors) {
    if (list.size() > 1) list.push_back(',');
    list += std::to_string(cursor);
  }
  list.push_back(']');
  return list;
}

}  // namespace korvane
