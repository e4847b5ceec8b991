// A scripted host for driver tests: records the calls the module makes and
// answers BY groups, allocations and messages as a test sets them up.
#pragma once
#include <csetjmp>
#include <string>
#include <utility>
#include <vector>

#include "driver/steps.h"
#include "host/services.h"

namespace fake {

struct Host {
  vm::ServiceTable table{};
  vm::StepContext context{};
  std::vector<std::string> trace;                  // host calls in order
  std::vector<std::pair<int, int>> messages;       // (group, number)
  std::vector<std::string> message_args;           // text arguments
  std::vector<std::string> log;                    // log_note / log_error_line lines
  std::vector<std::pair<int, std::string>> texts;  // catalog: number -> text (group 638)
  int groups = 1;                                  // BY groups the DATA= set yields
  int fail_alloc = 0;                              // the N-th allocation fails (0: none)
  int allocations = 0;
  long live_blocks = 0;          // blocks not yet freed
  std::vector<int> score_check;  // ds_check_score_data result per SCORE set
  bool msgbuf_fails = false;
  int end_code = -1;
  sigjmp_buf boundary;
  vm::StepTable steps = vm::default_steps();  // the step functions the driver calls

  Host();
  ~Host();
  // Runs the driver with `steps` inside a step boundary; returns the code given
  // to step_end.
  int run_step();
  bool traced(const std::string& s) const;
  bool issued(int number) const;
};

Host& current();

}  // namespace fake
