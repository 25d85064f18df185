#include "platform/sync/thread_name.h"

#include <pthread.h>

namespace korvane::sync {

// Names the calling thread, cut to the 15 bytes pthread_setname_np accepts.
void name_this_thread(const std::string& name) { pthread_setname_np(pthread_self(), name.substr(0, 15).c_str()); }

}  // namespace korvane::sync
