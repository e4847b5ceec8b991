// The helper threads of WorkQueue; see work_queue.h.
#include "runtime/core/work_queue.h"

#include <fenv.h>

#include <algorithm>

namespace vmh {

namespace {
constexpr int kWatched = FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW;
}  // namespace

WorkQueue::WorkQueue(int threads) {
  // Counts from 1 because the caller is one of the threads: 4 starts three helpers, 1 or less
  // starts none.
  for (int i = 1; i < threads; ++i) helpers_.emplace_back([this] { helper(); });
}

WorkQueue::~WorkQueue() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    queue_.clear();
  }
  queued_.notify_all();
  for (std::thread& t : helpers_) t.join();
}

void WorkQueue::submit(Job* job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    job->state_ = Job::State::Queued;
    queue_.push_back(job);
  }
  if (!helpers_.empty()) queued_.notify_one();
}

bool WorkQueue::ready(Job* job) {
  std::lock_guard<std::mutex> lock(mutex_);
  return job->state_ == Job::State::Done;
}

// The trap mask is read before feholdexcept clears it, and the flags are tested before fesetenv
// puts the old ones back.
bool WorkQueue::run_quietly(Job* job) {
  const int traps = fegetexcept();
  fenv_t env;
  feholdexcept(&env);  // saves the environment, clears the flags, traps off
  bool ok = true;
  try {
    job->run();
  } catch (...) {
    ok = false;
  }
  if (fetestexcept(kWatched)) ok = false;
  fesetenv(&env);
  if (traps) feenableexcept(traps);
  return ok;
}

// The queue must not be empty. Running is set before the lock is released, so finish() never looks
// for this job in the queue.
void WorkQueue::run_next(std::unique_lock<std::mutex>& lock) {
  Job* job = queue_.front();
  queue_.pop_front();
  job->state_ = Job::State::Running;
  lock.unlock();
  const bool ok = run_quietly(job);
  lock.lock();
  job->state_ = ok ? Job::State::Done : Job::State::Again;
  done_.notify_all();
}

void WorkQueue::helper() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // Checking stop_ under the lock covers a stop or submit made before the wait began.
    queued_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    if (stop_) return;
    run_next(lock);
  }
}

void WorkQueue::finish(Job* job) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    switch (job->state_) {
      case Job::State::Done:
        return;
      case Job::State::Queued:
        // Queue and state change together under the lock, so a Queued job is found here.
        queue_.erase(std::find(queue_.begin(), queue_.end(), job));
        [[fallthrough]];
      case Job::State::Again:
        job->state_ = Job::State::Running;
        lock.unlock();
        try {
          job->run();  // as the caller would have run it
        } catch (...) {
          lock.lock();
          // Leaves the job out of Running, so another finish() runs it again instead of waiting
          // forever.
          job->state_ = Job::State::Again;
          throw;
        }
        lock.lock();
        job->state_ = Job::State::Done;
        return;
      case Job::State::Running:
        // done_ signals the end of any job, so the loop checks this job's state again after either
        // branch.
        if (queue_.empty())
          done_.wait(lock);
        else
          run_next(lock);
        break;
    }
  }
}

}  // namespace vmh
