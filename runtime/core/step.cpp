// The step boundary: run_step sets a jump point before the step runs; step_end
// and floating-point traps (SIGFPE) jump back to it, and the host then frees
// everything the step allocated.
#include "runtime/core/step.h"

#include <fenv.h>
#include <setjmp.h>
#include <signal.h>

#include <cstdlib>
#include <exception>
#include <string>

#include "runtime/core/groups.h"
#include "runtime/core/host_core.h"
#include "runtime/core/memory.h"
#include "runtime/core/progress.h"
#include "runtime/core/tasks.h"

namespace vmh {

namespace {

constexpr int kTraps = FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW;

struct StepFrame {
  sigjmp_buf env;
  int code = 0;
  int fail_code = 0;
  bool trapped = false;
  int trap_si_code = 0;
  std::string exception;  // what a host exception said; empty when none
  StepFrame* prev = nullptr;
};

StepFrame* g_frame = nullptr;
vm::StepContext g_context{};
// The thread that runs the step; the frame's jump point is on its stack.
thread_local bool t_step_thread = false;

// A task of task_run: a trap in it jumps back to its own thread's jump point.
struct TaskFrame {
  sigjmp_buf env;
  bool trapped = false;
  int trap_si_code = 0;
};
thread_local TaskFrame* t_task = nullptr;

void on_fpe(int, siginfo_t* si, void*) {
  if (TaskFrame* t = t_task) {
    t->trapped = true;
    t->trap_si_code = si ? si->si_code : 0;
    siglongjmp(t->env, 1);
  }
  StepFrame* f = t_step_thread ? g_frame : nullptr;
  if (!f) {
    // Not inside a step: the default action (the instruction faults again).
    signal(SIGFPE, SIG_DFL);
    return;
  }
  f->trapped = true;
  f->trap_si_code = si ? si->si_code : 0;
  siglongjmp(f->env, 1);
}

long fail_alloc_setting() {
  auto& settings = session().settings;
  auto it = settings.find("FAILALLOC");
  if (it == settings.end()) return 0;
  char* end = nullptr;
  long n = std::strtol(it->second.c_str(), &end, 10);
  return (end && *end == '\0' && n > 0) ? n : 0;
}

int code_max(int a, int b) { return a > b ? a : b; }

}  // namespace

const char* trap_name(int si_code) {
  switch (si_code) {
    case FPE_FLTINV:
      return "invalid operation";
    case FPE_FLTDIV:
      return "division by zero";
    case FPE_FLTOVF:
      return "overflow";
    case FPE_FLTUND:
      return "underflow";
    case FPE_FLTRES:
      return "inexact result";
    case FPE_INTDIV:
      return "integer division by zero";
    case FPE_INTOVF:
      return "integer overflow";
    default:
      return "arithmetic exception";
  }
}

bool code_failed(int code) { return (static_cast<uint32_t>(code) & 0x803fffffu) != 0; }

vm::StepContext* step_context() { return &g_context; }

bool in_step() { return g_frame != nullptr; }

int run_step(const std::function<void()>& fn) {
  Session& s = session();
  // The frame lives on the heap: its fields change between the jump point
  // and the jump, which automatic variables may not do.
  auto* frame = new StepFrame;
  frame->prev = g_frame;
  const vm::StepContext saved_context = g_context;
  const bool saved_host_flag = s.step_failed_by_host;
  const int saved_host_code = s.step_host_code;
  const int saved_error = error_code_current();

  scope_begin(fail_alloc_setting());
  g_context = vm::StepContext{};
  s.step_failed_by_host = false;
  s.step_host_code = 0;
  error_code_set(0);
  groups_step_begin();
  step_hooks_begin();

  struct sigaction sa {};
  struct sigaction old_sa {};
  sa.sa_sigaction = on_fpe;
  sa.sa_flags = SA_SIGINFO;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGFPE, &sa, &old_sa);
  const int saved_except = fegetexcept();

  g_frame = frame;
  const bool saved_step_thread = t_step_thread;
  t_step_thread = true;
  if (sigsetjmp(frame->env, 1) == 0) {
    feclearexcept(FE_ALL_EXCEPT);
    feenableexcept(kTraps);
    // A host service that throws (no memory left, a fault of the host) ends
    // the step like a trap rather than escaping past the boundary.
    try {
      fn();
    } catch (const std::exception& e) {
      frame->exception = e.what();
    } catch (...) {
      frame->exception = "unknown exception";
    }
  }
  // Back from the step: returned, step_end, or a trap.
  fedisableexcept(FE_ALL_EXCEPT);
  feclearexcept(FE_ALL_EXCEPT);
  if (saved_except) feenableexcept(saved_except);
  sigaction(SIGFPE, &old_sa, nullptr);
  g_frame = frame->prev;
  t_step_thread = saved_step_thread;

  int code = frame->code;
  if (frame->trapped) {
    issue(kHostGroup, msg::kTrap,
          {vm::arg_text(static_cast<int32_t>(std::string(trap_name(frame->trap_si_code)).size()),
                        trap_name(frame->trap_si_code))});
    code = code_max(code, kRcHostFailure);
  }
  if (!frame->exception.empty()) {
    log_plain("ERROR: internal error of the host: " + frame->exception + "; the step is ended.");
    code = code_max(code, kRcHostFailure);
  }
  code = code_max(code, frame->fail_code);
  if (s.step_failed_by_host && !code_failed(code))
    code = code_max(code, s.step_host_code ? s.step_host_code : kRcHostFailure);
  // A step whose BY groups all ran keeps the observations of every group,
  // those of the groups whose fit failed with missing statistics: its output
  // data sets replace their previous versions, and the step still fails.
  // A trap, a host fault or no memory left replaces nothing.
  const bool host_fault = frame->trapped || !frame->exception.empty() || s.step_failed_by_host;
  delete frame;
  if (s.step_code_filter) code = s.step_code_filter(code);
  const int failed_groups = groups_failed();
  const bool keep_outputs = !code_failed(code) || (failed_groups > 0 && !host_fault);
  groups_step_end(keep_outputs);

  step_hooks_end(!keep_outputs);
  captures_step_end();
  // An output data set that could not replace its target at the step end.
  if (s.step_failed_by_host && !code_failed(code))
    code = code_max(code, s.step_host_code ? s.step_host_code : kRcHostFailure);
  scope_end();
  g_context = saved_context;
  s.step_failed_by_host = saved_host_flag;
  s.step_host_code = saved_host_code;
  error_code_set(saved_error);
  return code;
}

void svc_step_end(int code, int /*how*/) {
  StepFrame* f = g_frame;
  if (!f) {
    log_plain("ERROR: step_end called outside a step");
    std::abort();
  }
  if (!t_step_thread) {
    log_plain("ERROR: step_end called off the step's thread");
    std::abort();
  }
  t_task = nullptr;  // a task of this thread ends with the step
  f->code = code;
  siglongjmp(f->env, 1);
}

void svc_step_fail(int code) {
  if (!g_frame) return;
  g_frame->fail_code = code_max(g_frame->fail_code, code);
  group_failed(code);
}

}  // namespace vmh

namespace vmh {

int svc_task_run(void* capture, void (*fn)(void*), void* arg) {
  if (!fn) return 0;
  void* const saved_capture = capture_attached();
  svc_capture_attach(capture);
  capture_progress_begin(capture);
  // On the heap: its fields change between the jump point and the jump.
  auto* task = new TaskFrame;
  TaskFrame* const saved_task = t_task;
  const int saved_except = fegetexcept();
  t_task = task;
  TaskFault fault;
  if (sigsetjmp(task->env, 1) == 0) {
    feclearexcept(FE_ALL_EXCEPT);
    feenableexcept(kTraps);
    try {
      fn(arg);
    } catch (const std::exception& e) {
      fault.kind = 2;
      fault.what = e.what();
    } catch (...) {
      fault.kind = 2;
      fault.what = "unknown exception";
    }
  }
  fedisableexcept(FE_ALL_EXCEPT);
  feclearexcept(FE_ALL_EXCEPT);
  if (saved_except) feenableexcept(saved_except);
  t_task = saved_task;
  progress_task_end();
  if (task->trapped) {
    fault.kind = 1;
    fault.si_code = task->trap_si_code;
  }
  delete task;
  const int ended = fault.kind != 0 ? 1 : 0;
  if (ended && !capture_fault(fault)) {
    // No record to keep it in: the step cannot be ended from here, so the
    // fault is shown at once and the step is marked as failed by the host.
    log_plain("ERROR: internal error of the host: a task ended without a message record.");
    session().step_failed_by_host = true;
  }
  svc_capture_attach(saved_capture);
  return ended;
}

void svc_capture_release(void* capture) {
  bool jump = false;
  {
    TaskFault fault;
    capture_replay(capture, &fault);
    StepFrame* f = g_frame;
    if (fault.kind != 0 && f && t_step_thread) {
      // The step ends as it would have ended where the fault happened.
      if (fault.kind == 1) {
        f->trapped = true;
        f->trap_si_code = fault.si_code;
      } else {
        f->exception = fault.what;
      }
      jump = true;
    }
  }
  if (jump) siglongjmp(g_frame->env, 1);
}

}  // namespace vmh
