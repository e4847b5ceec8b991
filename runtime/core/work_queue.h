// Work handed to helper threads and taken back in the order the caller wants
// it: the host renders finished parts of the report on them while the step
// goes on.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace vmh {

// A unit of work. run() reads only data nobody changes until the job is
// finished, and writes only into the job; it may run twice (see finish()).
class Job {
 public:
  virtual ~Job() = default;
  virtual void run() = 0;

 private:
  friend class WorkQueue;
  enum class State { Queued, Running, Done, Again };
  State state_ = State::Queued;
};

// How many jobs a caller keeps queued ahead of the one it waits for, for
// `threads` threads in all: enough to keep the helpers busy, few enough that
// the results waiting stay small.
inline size_t jobs_ahead(int threads) { return 4 * static_cast<size_t>(threads > 1 ? threads : 1); }

class WorkQueue {
 public:
  // `threads` in all, the caller's counted: threads - 1 helpers, none for 1.
  explicit WorkQueue(int threads);
  // Waits for the jobs running; jobs still queued are not run.
  ~WorkQueue();
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  // Queues `job` (kept by the caller until finished or the queue is gone).
  // Without helpers it stays queued until finish() runs it here.
  void submit(Job* job);
  // True when `job` ran to its end on a helper (finish() then returns at once).
  bool ready(Job* job);
  // Returns once `job` is done, with its results as a run on this thread
  // would leave them: a job no helper took yet runs here, and so does one
  // whose run on a helper threw or raised a floating-point flag that a trap
  // watches (invalid, divide-by-zero, overflow), this time with this
  // thread's traps and exceptions in force. While a helper runs `job`, this
  // thread takes the next queued job instead of waiting idle.
  void finish(Job* job);

 private:
  void helper();
  // Takes the first queued job and runs it quietly (`lock` held on entry
  // and on return, released while it runs).
  void run_next(std::unique_lock<std::mutex>& lock);
  // Runs `job` with traps off and no exception let out; false when it threw
  // or raised a watched flag.
  static bool run_quietly(Job* job);

  std::mutex mutex_;
  std::condition_variable queued_, done_;
  std::deque<Job*> queue_;
  std::vector<std::thread> helpers_;
  bool stop_ = false;
};

}  // namespace vmh
