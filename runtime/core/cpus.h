// How many CPUs the process may keep busy. A batch system gives a task its
// share in one or more of three ways: a CPU affinity mask (core binding), a
// cgroup CPU quota, and the SLURM_CPUS_PER_TASK variable of the allocation.
// Each is a limit, so the share is the smallest of those that are present;
// without any of them it is every CPU of the machine.
#pragma once
#include <optional>
#include <string>

namespace vmh {

struct CpuShare {
  int cpus = 1;        // at least 1
  std::string source;  // what set it: "affinity", "cgroup", "SLURM_CPUS_PER_TASK", "machine"
};

// The share of this process, read from the system now.
CpuShare allowed_cpus();

// The pieces, for tests: the number of CPUs of a cgroup v2 "cpu.max" text
// ("max 100000" or "QUOTA PERIOD"; a fraction of a CPU rounds up), nullopt
// when it sets no limit or cannot be read; the number of SLURM_CPUS_PER_TASK
// (a positive whole number), nullopt otherwise.
std::optional<int> cgroup_cpu_limit(const std::string& cpu_max);
std::optional<int> slurm_cpus(const char* value);

}  // namespace vmh
