// Progress of long steps: one updating line on a terminal (the step, the BY
// group, the dependent and the stage), and a NOTE with the expected time and
// memory before a fit whose O(n^3) decomposition is large. The line is drawn
// only on a terminal attached with progress_attach; a file or a pipe never
// gets it.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

namespace vmh {

// Draws the progress line on `fd` from now on (the command attaches standard
// error when it is a terminal). -1 detaches.
void progress_attach(int fd);

// The runner: a step starts or ends.
void progress_step_begin(int step_number, const std::string& keyword);
void progress_step_end();
// The data set service: BY group k (from 1) of n is reached; `names` are the
// variables of the DATA= set (dependents are reported by number), valid for
// the step. `by` is false without BY variables.
void progress_group(long long k, long long n, bool by, const std::vector<std::string>* names);
// The group the line names, so that work done for a group after the data set
// service has moved on (BY groups fitted side by side) names its own group.
struct ProgressGroup {
  long long k = 0, n = 0;
  bool by = false;
  const std::vector<std::string>* names = nullptr;
};
ProgressGroup progress_current_group();
// A task of the calling thread works for `group` until progress_task_end.
void progress_task_begin(const ProgressGroup& group);
void progress_task_end();
// The module's status_report with a `what` above 0 (host/services.h).
void progress_status(int what, int status);
// Before a line of the log is written to the same terminal: the progress line
// is taken away (it comes back with the next update).
void progress_before_log();

// The expected cost of a fit with an O(n^3) decomposition of n points: its
// seconds at `seconds_per_cube` per n^3, and its bytes, those held by the
// step now plus the scratch the fit said it will take (`scratch_bytes`; when
// it said nothing, below kOneMatrixPoints a second n x n array).
struct FitCost {
  double seconds = 0;
  double bytes = 0;
};
// Points from which a fit keeps one n x n matrix and no second one for its
// eigenvectors (the factored route of the standard fit).
constexpr long long kOneMatrixPoints = 1000;
FitCost fit_cost(long long n, double seconds_per_cube, size_t bytes_held,
                 double scratch_bytes = -1);
// Fits expected to take at least this long get the NOTE.
constexpr double kCostNoteSeconds = 5.0;
// "40 seconds", "12 minutes", "2.5 hours"; "350 MB", "1.2 GB".
std::string duration_text(double seconds);
std::string bytes_text(double bytes);

}  // namespace vmh
