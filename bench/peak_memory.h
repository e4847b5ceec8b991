// The process's peak resident memory, for the benchmarks' memory counters.
#pragma once

#include <sys/resource.h>

namespace vmbench {

inline double peak_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

}  // namespace vmbench
