// Message records and the thread limit; see tasks.h.
#include "runtime/core/tasks.h"

#include <mutex>
#include <unordered_set>
#include <vector>

#include "runtime/core/cpus.h"
#include "runtime/core/progress.h"

namespace vmh {

namespace {

struct Line {
  bool plain;
  Severity sev;
  int group, number;
  std::string text;
};

struct Capture {
  std::vector<Line> lines;
  TaskFault fault;
  ProgressGroup group;  // the BY group current when the record was made
};

// Appends through this pointer take no lock, so a record may be attached to one thread at a time.
thread_local Capture* t_attached = nullptr;

// Records alive, so that a step ended early frees the ones it still held.
std::mutex g_mutex;
std::unordered_set<Capture*>& live() {
  static std::unordered_set<Capture*> s;
  return s;
}

// Erasing under the lock hands ownership to a single caller. A null, unknown or already released
// pointer is not in the set and gives null without being dereferenced.
Capture* take(void* c) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto* cap = static_cast<Capture*>(c);
  return live().erase(cap) ? cap : nullptr;
}

}  // namespace

bool capture_line(Severity sev, int group, int number, const std::string& text) {
  Capture* c = t_attached;
  if (!c) return false;
  c->lines.push_back(Line{false, sev, group, number, text});
  return true;
}

bool capture_plain(const std::string& text) {
  Capture* c = t_attached;
  if (!c) return false;
  c->lines.push_back(Line{true, Severity::Note, 0, 0, text});
  return true;
}

bool capture_fault(const TaskFault& fault) {
  Capture* c = t_attached;
  if (!c) return false;
  // A later fault replaces an earlier one.
  c->fault = fault;
  return true;
}

void* capture_attached() { return t_attached; }

void* svc_capture_create() {
  auto* c = new Capture;
  c->group = progress_current_group();
  std::lock_guard<std::mutex> lock(g_mutex);
  live().insert(c);
  return c;
}

void svc_capture_attach(void* capture) { t_attached = static_cast<Capture*>(capture); }

void capture_progress_begin(void* capture) {
  const auto* c = static_cast<const Capture*>(capture);
  progress_task_begin(c ? c->group : progress_current_group());
}

void capture_replay(void* capture, TaskFault* fault) {
  *fault = TaskFault{};
  Capture* c = take(capture);
  if (!c) return;
  // Must come before the replay: log_line and log_plain offer each line to the attached record
  // first, so they would append to the very vector being iterated instead of showing it.
  if (t_attached == c) t_attached = nullptr;
  progress_group(c->group.k, c->group.n, c->group.by, c->group.names);
  for (const Line& l : c->lines) {
    if (l.plain)
      log_plain(l.text);
    else
      log_line(l.sev, l.group, l.number, l.text);
  }
  *fault = std::move(c->fault);
  delete c;
}

// Detaches the calling thread only, so no other thread may still write to a record by now. Records
// already taken by capture_replay have left the set and are not freed twice.
void captures_step_end() {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (Capture* c : live()) delete c;
  live().clear();
  t_attached = nullptr;
}

int svc_thread_limit() {
  const Session& s = session();
  // FAILALLOC counts a step's allocations in the order they are made: only
  // one thread keeps that order.
  if (s.settings.count("FAILALLOC")) return 1;
  return s.threads > 0 ? s.threads : allowed_cpus().cpus;
}

}  // namespace vmh
