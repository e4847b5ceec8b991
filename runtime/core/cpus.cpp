// The CPUs the process may use; see cpus.h.
#include "runtime/core/cpus.h"

#include <sched.h>

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace vmh {

namespace {

bool whole_number(const std::string& s, long long* out) {
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), *out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

std::string read_first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (in) std::getline(in, line);
  return line;
}

std::optional<int> affinity_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return std::nullopt;
  const int n = CPU_COUNT(&set);
  return n > 0 ? std::optional<int>(n) : std::nullopt;
}

// The tightest quota of the process's cgroup and of its ancestors (a quota
// set on a parent limits every child). cgroup v2 only: v1 hierarchies name
// their controllers' folders in many ways, and batch systems of today use v2.
std::optional<int> cgroup_cpus() {
  std::ifstream in("/proc/self/cgroup");
  std::string line, path;
  while (std::getline(in, line))
    if (line.rfind("0::", 0) == 0) path = line.substr(3);
  if (path.empty()) return std::nullopt;
  std::optional<int> best;
  for (;;) {
    if (auto n = cgroup_cpu_limit(read_first_line("/sys/fs/cgroup" + path + "/cpu.max")))
      if (!best || *n < *best) best = n;
    if (path.empty() || path == "/") break;
    const size_t slash = path.rfind('/');
    path = slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
  }
  return best;
}

}  // namespace

std::optional<int> cgroup_cpu_limit(const std::string& cpu_max) {
  std::istringstream in(cpu_max);
  std::string quota, period;
  if (!(in >> quota >> period) || quota == "max") return std::nullopt;
  long long q = 0, p = 0;
  if (!whole_number(quota, &q) || !whole_number(period, &p) || q <= 0 || p <= 0)
    return std::nullopt;
  const long long n = (q + p - 1) / p;
  return static_cast<int>(n < 1 ? 1 : n > 1 << 20 ? 1 << 20 : n);
}

std::optional<int> slurm_cpus(const char* value) {
  long long n = 0;
  if (!value || !whole_number(value, &n) || n < 1) return std::nullopt;
  return static_cast<int>(n > 1 << 20 ? 1 << 20 : n);
}

CpuShare allowed_cpus() {
  unsigned hw = std::thread::hardware_concurrency();
  CpuShare share{hw > 0 ? static_cast<int>(hw) : 1, "machine"};
  auto take = [&share](std::optional<int> n, const char* source) {
    if (n && *n < share.cpus) share = CpuShare{*n, source};
  };
  take(affinity_cpus(), "affinity");
  take(cgroup_cpus(), "cgroup");
  take(slurm_cpus(std::getenv("SLURM_CPUS_PER_TASK")), "SLURM_CPUS_PER_TASK");
  return share;
}

}  // namespace vmh
