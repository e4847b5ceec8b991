// BY groups fitted side by side. A batch of groups is read one after another,
// each into its own copy of the run state and its own pool; the fits run on
// up to `threads` threads; then each group in turn gets its data sets
// positioned back on it, the messages of its reading and fit shown, and its
// tables and observations written, exactly as a run of one group after
// another would. Only the fit runs off the step's thread; it reaches the host
// for its pool and its messages only, both safe for several threads.
#include <atomic>
#include <cstring>
#include <system_error>
#include <thread>

#include "driver/groups.h"
#include "numeric/kernels.h"

namespace vm {

namespace {

// A batch ends after this many groups per thread or this many observations.
constexpr int kGroupsPerThread = 8;
constexpr int64_t kBatchObservations = 50000;

struct Slot {
  RunState rs;  // the run state as the group's reading and fit left it
  const StepTable* steps;
  int library_threads;
  void* messages;  // the reading's and the fit's messages
  void* after;     // messages of the move to the next group
  int read_rc;
  int fit_rc;
  uint8_t fit;  // the reading succeeded: the group is fitted
  int64_t data_mark;
  int64_t* score_marks;  // per SCORE data set
};

struct Batch {
  Slot* slots;
  int count;
  std::atomic<int> next;
};

void read_task(void* arg) {
  auto* s = static_cast<Slot*>(arg);
  s->read_rc = group_begin(*s->steps, &s->rs);
}

void fit_in_parallel(Batch* b, int threads);

bool small(const Slot& s) { return s.rs.n_obs_group < kThreadedFitObservations; }

void fit_task(void* arg) {
  auto* s = static_cast<Slot*>(arg);
  s->fit_rc = fit_group_sized(*s->steps, &s->rs, s->library_threads);
}

// Fits the batch's small groups in turn until none is left (run by every thread).
void fit_worker(Batch* b) {
  for (int i; (i = b->next.fetch_add(1, std::memory_order_relaxed)) < b->count;) {
    Slot& s = b->slots[i];
    if (s.fit && small(s)) task_run(s.messages, fit_task, &s);
  }
}

// The small groups side by side, each with one library thread; then the
// large ones one after another, each with the library's threads.
void fit_batch(Slot* slots, int count, int threads) {
  int fits = 0;
  for (int i = 0; i < count; ++i) fits += slots[i].fit && small(slots[i]);
  if (threads > fits) threads = fits;
  Batch batch{slots, count, {0}};
  if (threads > 1)
    fit_in_parallel(&batch, threads);
  else
    fit_worker(&batch);
  for (int i = 0; i < count; ++i)
    if (slots[i].fit && !small(slots[i])) task_run(slots[i].messages, fit_task, &slots[i]);
}

void fit_in_parallel(Batch* b, int threads) {
  // The library's setting is the process's: set once, before any thread
  // starts, so that no fit changes it under another.
  const int library_threads = linalg_threads();
  linalg_threads_set(1);
  std::thread helpers[64];
  int started = 0;
  if (threads > 65) threads = 65;
  for (; started < threads - 1; ++started) {
    try {
      helpers[started] = std::thread(fit_worker, b);
    } catch (const std::system_error&) {
      break;  // fewer threads: the ones running take the rest
    }
  }
  fit_worker(b);
  for (int t = 0; t < started; ++t) helpers[t].join();
  linalg_threads_set(library_threads);
}

// Positions the DATA= set and the SCORE sets on the slot's group again.
void seek_group(RunState* rs, const Slot& s) {
  ds_group_seek(rs->data_in, s.data_mark);
  if (score_with_data(rs))
    for (int i = 0; i < rs->n_score; ++i) ds_group_seek(rs->score_data[i], s.score_marks[i]);
}

// The parts of the run state that belong to one group.
void take_group(RunState* rs, const RunState& g) {
  static_cast<GroupData&>(*rs) = g;
  static_cast<FitWorkspace&>(*rs) = g;
  static_cast<FitResults&>(*rs) = g;
  static_cast<WriterState&>(*rs) = g;
  rs->group_pool = g.group_pool;
}

}  // namespace

int fit_library_threads() { return linalg_threads(); }

int fit_group_sized(const StepTable& steps, RunState* rs, int library_threads) {
  const int wanted = rs->n_obs_group < kThreadedFitObservations ? 1 : library_threads;
  const int saved = linalg_threads();
  if (wanted == saved) return steps.fit_group(rs);
  linalg_threads_set(wanted);
  const int rc = steps.fit_group(rs);
  linalg_threads_set(saved);
  return rc;
}

int group_threads(const RunState* rs) {
  if (!rs->has_by || !host_runs_tasks()) return 1;
  const int t = thread_limit();
  return t > 1 ? t : 1;
}

int run_groups_batched(const StepTable& steps, RunState* rs, int threads, int library_threads) {
  const int capacity = threads * kGroupsPerThread;
  const int n_score = score_with_data(rs) ? rs->n_score : 0;
  auto* slots = static_cast<Slot*>(mem_alloc(
      g_services->run_allocator, sizeof(Slot) * static_cast<size_t>(capacity), kFlagsRunState));
  auto* marks = static_cast<int64_t*>(
      mem_alloc(g_services->run_allocator,
                sizeof(int64_t) * static_cast<size_t>(capacity) * (n_score + 1), kFlagsRunState));
  if (!slots || !marks) {
    msg_issue(kGroup, 45);
    return -kRcMemory;
  }
  int rc = 0;
  bool more = true;
  while (more) {
    // Reading, one group after another; each group's messages are kept.
    int count = 0;
    int64_t observations = 0;
    int64_t next_mark = -1;  // the group the next batch starts with
    while (more && count < capacity) {
      Slot& s = slots[count++];
      std::memcpy(static_cast<void*>(&s.rs), rs, sizeof(RunState));
      s.steps = &steps;
      s.library_threads = library_threads;
      s.score_marks = marks + static_cast<int64_t>(count - 1) * (n_score + 1);
      s.fit_rc = 0;
      s.after = nullptr;
      s.read_rc = 0;
      s.messages = capture_create();
      // A trap while reading is kept like one of the fit: shown in turn.
      const bool ended = task_run(s.messages, read_task, &s) != 0;
      s.fit = !ended && s.read_rc >= 0 && !rc_failed(s.read_rc);
      s.data_mark = ds_group_mark(rs->data_in);
      for (int i = 0; i < n_score; ++i) s.score_marks[i] = ds_group_mark(rs->score_data[i]);
      if (ended || s.read_rc < 0) {
        more = false;
        break;
      }
      observations += s.rs.n_obs_group;
      s.after = capture_create();
      capture_attach(s.after);
      more = ds_by_next(rs->data_in) != 0;
      capture_attach(nullptr);
      if (more) next_mark = ds_group_mark(rs->data_in);
      if (observations >= kBatchObservations) break;
    }
    fit_batch(slots, count, threads);
    // Output, group by group, as the run of one group after another has it.
    for (int i = 0; i < count; ++i) {
      Slot& s = slots[i];
      seek_group(rs, s);
      capture_release(s.messages);  // a trap of the fit ends the step here
      if (s.read_rc < 0) return s.read_rc;
      take_group(rs, s.rs);
      rc = group_end(steps, rs, s.read_rc, s.fit_rc);
      capture_release(s.after);
    }
    if (more) ds_group_seek(rs->data_in, next_mark);
  }
  mem_free(g_services->run_allocator, marks, -1, 4);
  mem_free(g_services->run_allocator, slots, -1, 4);
  return rc;
}

}  // namespace vm
