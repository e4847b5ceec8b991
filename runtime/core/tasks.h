// Work of a step on several threads: message records that keep what a thread
// issues until the step shows it in order, and the thread limit.
#pragma once
#include <string>

#include "runtime/core/session.h"

namespace vmh {

// Called by log_line and log_plain: true when the calling thread has a record
// attached and the line was kept in it.
bool capture_line(Severity sev, int group, int number, const std::string& text);
bool capture_plain(const std::string& text);

// What ended a task early, kept in its record.
struct TaskFault {
  int kind = 0;  // 0 none, 1 floating-point trap, 2 host exception
  int si_code = 0;
  std::string what;
};
// Keeps a fault in the calling thread's record; false when none is attached.
bool capture_fault(const TaskFault& fault);
// The record attached to the calling thread, or null.
void* capture_attached();

// Shows the lines of a record in order and frees it; *fault receives the
// fault it kept. Unknown or already released records do nothing.
void capture_replay(void* capture, TaskFault* fault);

// Frees the records a step did not release (a step ended early).
void captures_step_end();

// The progress line names, for a task's work, the BY group that was current
// when its record was made (progress_task_begin).
void capture_progress_begin(void* capture);

// The service table's entries.
void* svc_capture_create();
void svc_capture_attach(void* capture);
int svc_thread_limit();

}  // namespace vmh
