// `velmarik merge` of 4 shards of a program with N BY groups of 50
// observations (OUTPUT with predictions and standard errors): the time should
// grow linearly with N, as the output does. The shards run once per N, before
// the timing; each iteration runs the merge command (checks, joined data set
// replaced, joined documents, listing to /dev/null). The time is the CPU time
// of the merge process (user and system), which a busy machine disturbs less
// than the wall time; the wall time is a counter.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

namespace fs = std::filesystem;

namespace {

constexpr int kShards = 4;

// CPU seconds of the children that have ended.
double children_cpu() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec * 1e-6; };
  return sec(u.ru_utime) + sec(u.ru_stime);
}
constexpr int kGroupSize = 50;

std::string sh(const fs::path& dir, const std::string& args) {
  return "cd '" + dir.string() + "' && '" VELMARIK_EXE "' " + args + " >/dev/null 2>&1";
}

// The folders made, removed at exit.
struct Folders {
  std::map<int, fs::path> by_groups;
  ~Folders() {
    std::error_code ec;
    for (const auto& [n, d] : by_groups) fs::remove_all(d, ec);
  }
};

// The folder of N groups with the shards' parts, made once.
const fs::path* shard_folder(int groups) {
  static Folders folders;
  auto& made = folders.by_groups;
  auto it = made.find(groups);
  if (it != made.end()) return &it->second;
  std::string tmpl = (fs::temp_directory_path() / "vm_merge_bench_XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return nullptr;
  fs::path d = tmpl;
  {
    std::ofstream f(d / "big.csv");
    f << "g,x,y\n";
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (int g = 1; g <= groups; ++g)
      for (int i = 0; i < kGroupSize; ++i) {
        double x = u(rng);
        f << g << ',' << x << ',' << std::sin(3 * x + g) + 0.1 * (u(rng) - 0.5) << '\n';
      }
    std::ofstream(d / "p.vmk") << "velmarik data=big;\n  by g;\n  model y = (x);\n"
                                  "  output out=fit pred std;\nrun;\n";
  }
  for (int i = 0; i < kShards; ++i) {
    std::string cmd =
        sh(d, "run p.vmk --shard " + std::to_string(i) + "/" + std::to_string(kShards));
    if (std::system(cmd.c_str()) != 0) return nullptr;
  }
  return &(made[groups] = d);
}

void BM_MergeOfFourShards(benchmark::State& state) {
  const int groups = static_cast<int>(state.range(0));
  const fs::path* d = shard_folder(groups);
  if (!d) {
    state.SkipWithError("the shards did not run");
    return;
  }
  // The parts are kept for the next iteration.
  const std::string cmd = sh(*d, "merge p.vmk --keep-parts --shards " + std::to_string(kShards));
  double wall = 0;
  for (auto _ : state) {
    const double cpu0 = children_cpu();
    const auto t0 = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("the merge failed");
      return;
    }
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(children_cpu() - cpu0);
  }
  state.counters["wall_ms"] = 1e3 * wall / static_cast<double>(state.iterations());
  std::error_code ec;
  const auto bytes = fs::file_size(*d / "fit.csv", ec);
  state.SetComplexityN(groups);
  state.counters["output_MB"] = static_cast<double>(ec ? 0 : bytes) / 1e6;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(ec ? 0 : bytes));
}

BENCHMARK(BM_MergeOfFourShards)
    ->Arg(1000)
    ->Arg(2000)
    ->Arg(4000)
    ->Arg(8000)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
