// Step-boundary services of family 30 and the step context.
#pragma once
#include "host/types.h"

namespace vmh {

// Jumps back to the step boundary with `code`; does not return.
[[noreturn]] void svc_step_end(int code, int how);
// Records a failing code; the step goes on and ends with at least this code.
void svc_step_fail(int code);
// Runs fn(arg) on the calling thread under its own trap boundary (see the
// task_run service); faults are kept in `capture`.
int svc_task_run(void* capture, void (*fn)(void*), void* arg);
// Shows a record's lines; a fault kept in it ends the step here.
void svc_capture_release(void* capture);
// The step context of the service table (cleared for every step).
vm::StepContext* step_context();
// A name for a SIGFPE si_code ("invalid operation", "division by zero", ...).
const char* trap_name(int si_code);
// True when `code` AND 0x803fffff is non-zero.
bool code_failed(int code);

}  // namespace vmh
