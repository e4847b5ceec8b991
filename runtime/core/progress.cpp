// Progress of long steps on a terminal, and the cost NOTE of large fits.
#include "runtime/core/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "host/services.h"
#include "runtime/core/host_core.h"
#include "runtime/core/session.h"

namespace vmh {

namespace {

using Clock = std::chrono::steady_clock;

// The line is redrawn at most this often, so that thousands of small BY
// groups cost nothing; a stage that announces long work is drawn at once.
constexpr auto kRedraw = std::chrono::milliseconds(100);
// Decompositions of at least this many points are timed to learn the rate of
// this machine, and are drawn at once.
constexpr long long kLearnPoints = 400;
// Work of a fit per n^3, in multiply-adds of the probe kernel below: the
// reduction of the penalty and the products around it, measured on whole
// steps of 2000 to 10000 points against the probe on the same machine (0.25
// to 0.35 on two threads, 0.35 to 0.6 on one).
constexpr double kFitWorkPerCube = 0.4;

struct State {
  std::mutex mu;
  int fd = -1;
  bool shown = false;  // a progress line is on the terminal now
  bool drawn_in_step = false;
  Clock::time_point last_draw{};
  int step = 0;
  std::string keyword;
  long long group = 0, groups = 0;
  bool by = false;
  const std::vector<std::string>* names = nullptr;
  std::string dependent;
  std::string stage;
  // Timing of the current decomposition and the rate learned from them.
  long long timed_n = 0;
  Clock::time_point timed_start{};
  double learned = 0;  // seconds per n^3; 0 until a fit was timed
  // Bytes of scratch the next decomposition's fit announced; -1 when none.
  double fit_scratch = -1;
  double probed = 0;  // from the probe; 0 until measured
  int tasks = 0;      // tasks running now (BY groups fitted side by side)
};

State& state() {
  static State s;
  return s;
}

// The group and dependent of a task on this thread: its work belongs to the
// group it was given, whichever group the data set service has reached.
struct TaskProgress {
  bool active = false;
  ProgressGroup group;
  std::string dependent;
};
thread_local TaskProgress t_task;

// Seconds per multiply-add of a plain dense kernel (a 96 x 96 matrix product
// with the loops in cache order), the best of a few runs.
double probe_seconds_per_op() {
  constexpr int n = 96;
  std::vector<double> a(n * n), b(n * n), c(n * n);
  for (int i = 0; i < n * n; ++i) {
    a[i] = 1.0 + (i % 7) * 0.125;
    b[i] = 1.0 - (i % 5) * 0.0625;
  }
  double best = 1e300;
  for (int run = 0; run < 5; ++run) {
    std::fill(c.begin(), c.end(), 0.0);
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i)
      for (int k = 0; k < n; ++k) {
        const double aik = a[i * n + k];
        double* ci = &c[i * n];
        const double* bk = &b[k * n];
        for (int j = 0; j < n; ++j) ci[j] += aik * bk[j];
      }
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    // Keeps the product from being optimised away.
    if (c[n + 1] == 0.5) std::fputs("", stderr);
    if (s > 0 && s < best) best = s;
  }
  return best / (static_cast<double>(n) * n * n);
}

double seconds_per_cube(State& s) {
  if (s.learned > 0) return s.learned;
  if (s.probed == 0) s.probed = probe_seconds_per_op() * kFitWorkPerCube;
  return s.probed;
}

int terminal_width(int fd) {
  winsize w{};
  if (ioctl(fd, TIOCGWINSZ, &w) == 0 && w.ws_col >= 20) return w.ws_col;
  return 80;
}

void write_all(int fd, const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n <= 0) return;  // a terminal that cannot take it: no progress, no harm
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void clear_line(State& s) {
  if (!s.shown) return;
  write_all(s.fd, "\r\033[K");
  s.shown = false;
}

void draw(State& s, Clock::time_point now) {
  std::string line = "step " + std::to_string(s.step);
  if (!s.keyword.empty()) line += " (" + s.keyword + ")";
  if (s.by && s.groups > 0)
    line += ", BY group " + std::to_string(s.group) + " of " + std::to_string(s.groups);
  if (!s.dependent.empty()) line += ", " + s.dependent;
  if (!s.stage.empty()) line += ": " + s.stage;
  const size_t width = static_cast<size_t>(terminal_width(s.fd)) - 1;
  if (line.size() > width) line.resize(width);
  write_all(s.fd, "\r\033[K" + line);
  s.shown = true;
  s.drawn_in_step = true;
  s.last_draw = now;
}

// Draws when the first state of a step arrives, when `urgent`, or when the
// last draw is old enough.
void update(State& s, bool urgent) {
  if (s.fd < 0) return;
  const auto now = Clock::now();
  if (urgent || !s.drawn_in_step || now - s.last_draw >= kRedraw) draw(s, now);
}

// A timed decomposition ends with the next stage that is not its search.
void stop_timing(State& s) {
  if (s.timed_n == 0) return;
  const double secs = std::chrono::duration<double>(Clock::now() - s.timed_start).count();
  const double cube = static_cast<double>(s.timed_n) * s.timed_n * s.timed_n;
  if (secs > 0) s.learned = secs / cube;
  s.timed_n = 0;
}

vm::MsgArg text_arg(const std::string& t) {
  return vm::arg_text(static_cast<int32_t>(t.size()), t.data());
}

}  // namespace

FitCost fit_cost(long long n, double seconds_per_cube, size_t bytes_held, double scratch_bytes) {
  // When the decomposition is announced the step already holds the fit's n x n
  // matrix. The fit says what it takes beside it; when it did not, from
  // kOneMatrixPoints on it works in that matrix alone, and below the
  // eigenvectors take a second n x n array while they are computed.
  const double dn = static_cast<double>(n);
  const double second = scratch_bytes >= 0     ? scratch_bytes
                        : n < kOneMatrixPoints ? 8.0 * dn * dn
                                               : 0.0;
  return FitCost{dn * dn * dn * seconds_per_cube, static_cast<double>(bytes_held) + second};
}

std::string duration_text(double seconds) {
  char buf[64];
  if (seconds < 1.5)
    return "1 second";
  else if (seconds < 90)
    std::snprintf(buf, sizeof buf, "%.0f seconds", std::round(seconds));
  else if (seconds < 90 * 60)
    std::snprintf(buf, sizeof buf, "%.0f minutes", std::round(seconds / 60));
  else
    std::snprintf(buf, sizeof buf, "%.1f hours", seconds / 3600);
  return buf;
}

std::string bytes_text(double bytes) {
  char buf[64];
  const double mb = bytes / (1024.0 * 1024.0);
  if (mb < 1000)
    std::snprintf(buf, sizeof buf, "%.0f MB", std::max(1.0, std::round(mb)));
  else
    std::snprintf(buf, sizeof buf, "%.1f GB", mb / 1024.0);
  return buf;
}

void progress_attach(int fd) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  clear_line(s);
  s.fd = fd;
}

void progress_step_begin(int step_number, const std::string& keyword) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.step = step_number;
  s.keyword = keyword;
  s.group = s.groups = 0;
  s.by = false;
  s.names = nullptr;
  s.dependent.clear();
  s.stage.clear();
  s.drawn_in_step = false;
  s.timed_n = 0;
}

void progress_step_end() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  stop_timing(s);
  s.names = nullptr;
  clear_line(s);
}

void progress_group(long long k, long long n, bool by, const std::vector<std::string>* names) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.group = k;
  s.groups = n;
  s.by = by;
  s.names = names;
  s.dependent.clear();
}

ProgressGroup progress_current_group() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return ProgressGroup{s.group, s.groups, s.by, s.names};
}

void progress_task_begin(const ProgressGroup& group) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  t_task.active = true;
  t_task.group = group;
  t_task.dependent.clear();
  // Decompositions timed side by side would time each other's.
  if (++s.tasks > 1) s.timed_n = 0;
}

void progress_task_end() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  t_task.active = false;
  --s.tasks;
}

void progress_status(int what, int status) {
  State& s = state();
  std::unique_lock<std::mutex> lock(s.mu);
  if (t_task.active) {
    s.group = t_task.group.k;
    s.groups = t_task.group.n;
    s.by = t_task.group.by;
    s.names = t_task.group.names;
    s.dependent = t_task.dependent;
  }
  switch (what) {
    case vm::kStatusReading:
      stop_timing(s);
      s.dependent.clear();
      t_task.dependent.clear();
      s.stage = "reading";
      break;
    case vm::kStatusDecomposing: {
      stop_timing(s);
      s.stage = "decomposition of " + std::to_string(status) + " points";
      const long long n = status;
      if (n >= kLearnPoints && s.tasks <= 1) {
        const FitCost c = fit_cost(n, seconds_per_cube(s), live_bytes(), s.fit_scratch);
        s.timed_n = n;
        s.timed_start = std::chrono::steady_clock::now();
        if (c.seconds >= kCostNoteSeconds) {
          lock.unlock();
          issue(
              kHostGroup, msg::kFitCost,
              {vm::arg_int(n), text_arg(duration_text(c.seconds)), text_arg(bytes_text(c.bytes))});
          lock.lock();
          s.timed_start = std::chrono::steady_clock::now();
        }
      }
      s.fit_scratch = -1;
      update(s, n >= kLearnPoints);
      return;
    }
    case vm::kStatusFitScratch:
      s.fit_scratch = static_cast<double>(status) * 1048576.0;
      return;
    case vm::kStatusSearching:
      s.stage = "search";
      break;
    case vm::kStatusWriting:
      stop_timing(s);
      s.stage = "output";
      break;
    case vm::kStatusDependent:
      if (s.names && status >= 1 && static_cast<size_t>(status) <= s.names->size())
        s.dependent = (*s.names)[static_cast<size_t>(status) - 1];
      if (t_task.active) t_task.dependent = s.dependent;
      break;
    default:
      return;
  }
  update(s, false);
}

void progress_before_log() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  clear_line(s);
}

}  // namespace vmh
