// Peak memory of a run with an HTML report as the number of BY groups grows:
// `velmarik run` of one step with N groups of 10 observations in two
// smoothing variables, default plots, `--html` (a folder report past 200
// groups) and the listing to /dev/null. The report is written as the groups
// end, so the peak should hardly grow with N: the goal is under 500 MB at
// 100,000 groups. The counter peak_rss_MB is the run's own peak resident
// memory (from wait4, not the largest of all children); the time is its CPU
// time. The data set of each N is made once, before the timing.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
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

constexpr int kGroupSize = 10;

struct Folders {
  std::map<int, fs::path> by_groups;
  ~Folders() {
    std::error_code ec;
    for (const auto& [n, d] : by_groups) fs::remove_all(d, ec);
  }
};

// The folder with the data set of N groups and the program, made once.
const fs::path* run_folder(int groups) {
  static Folders folders;
  auto& made = folders.by_groups;
  if (auto it = made.find(groups); it != made.end()) return &it->second;
  std::string tmpl = (fs::temp_directory_path() / "vm_report_memory_XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return nullptr;
  const fs::path d = tmpl;
  {
    std::ofstream f(d / "big.csv");
    f << "g,x1,x2,y\n";
    std::mt19937_64 rng(20261215);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    char line[96];
    for (int g = 1; g <= groups; ++g)
      for (int i = 0; i < kGroupSize; ++i) {
        const double x1 = u(rng), x2 = u(rng);
        const double y = std::sin(3 * x1) + std::cos(2 * x2) + 0.1 * (u(rng) - 0.5);
        std::snprintf(line, sizeof line, "%d,%.6f,%.6f,%.6f\n", g, x1, x2, y);
        f << line;
      }
    std::ofstream(d / "p.vmk") << "velmarik data=big;\n  by g;\n  model y = (x1 x2);\nrun;\n";
  }
  return &(made[groups] = d);
}

// Runs the program in `dir` with a report; false when it did not end with
// status 0. *rss_mb and *cpu_s are the run's own peak memory and CPU time.
bool run_once(const fs::path& dir, double* rss_mb, double* cpu_s) {
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(97);
    if (!std::freopen("/dev/null", "w", stdout) || !std::freopen("/dev/null", "w", stderr))
      _exit(96);
    execl(VELMARIK_EXE, VELMARIK_EXE, "run", "p.vmk", "--html", "r.html", "--threads", "2",
          static_cast<char*>(nullptr));
    _exit(98);
  }
  int status = 0;
  rusage u{};
  if (wait4(pid, &status, 0, &u) != pid) return false;
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec * 1e-6; };
  *rss_mb = static_cast<double>(u.ru_maxrss) / 1024.0;
  *cpu_s = sec(u.ru_utime) + sec(u.ru_stime);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_RunWithReport(benchmark::State& state) {
  const int groups = static_cast<int>(state.range(0));
  const fs::path* d = run_folder(groups);
  if (!d) {
    state.SkipWithError("the data set could not be made");
    return;
  }
  double peak = 0, wall = 0;
  for (auto _ : state) {
    double rss = 0, cpu = 0;
    const auto t0 = std::chrono::steady_clock::now();
    if (!run_once(*d, &rss, &cpu)) {
      state.SkipWithError("the run failed");
      return;
    }
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    peak = std::max(peak, rss);
    state.SetIterationTime(cpu);
  }
  state.counters["peak_rss_MB"] = peak;
  state.counters["wall_s"] = wall / static_cast<double>(state.iterations());
  state.counters["groups"] = groups;
}

// The first case is small, for the run of every benchmark's first case.
BENCHMARK(BM_RunWithReport)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kSecond)
    ->UseManualTime()
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
