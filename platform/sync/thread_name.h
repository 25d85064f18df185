// The name the calling thread shows in the system's tools (top, gdb, /proc).
#pragma once

#include <string>

namespace korvane::sync {

// Linux keeps the first 15 bytes of a thread's name; the rest is cut off.
void name_this_thread(const std::string& name);

}  // namespace korvane::sync
