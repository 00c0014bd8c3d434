// What the system allows a watch of a directory tree on Linux, as tests that go beyond it need.
#pragma once

#include <cstdio>

namespace qel::test {

// fs.inotify.max_queued_events: the events the system queues for one watch before it drops
// them and says so; 16384, the kernel's default, where /proc does not say.
inline long inotify_queued_events_limit() {
  long limit = 16384;
  if (std::FILE* file = std::fopen("/proc/sys/fs/inotify/max_queued_events", "r")) {
    if (std::fscanf(file, "%ld", &limit) != 1) {
      limit = 16384;
    }
    std::fclose(file);
  }
  return limit;
}

}  // namespace qel::test
