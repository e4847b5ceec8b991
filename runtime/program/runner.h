// Runs a program read by the program reader: library assignments, messages
// and procedure steps in program order, each step on its own.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "runtime/program/program.h"

namespace vmh {

// Runs `items`; `step_body` runs the current step (Session::step_statements
// and step_keyword are set) and is called inside the step boundary. Returns 0
// when every step ended with a code that is not a failure and no error was
// found in the program, 1 otherwise.
int run_items(const std::vector<ProgramItem>& items, const std::function<void()>& step_body);

// Assigns library `name` (upper case) to `folder`, relative folders taken from
// `base`. False (nothing assigned) when the folder does not exist.
bool assign_library(const std::string& name, const std::string& folder,
                    const std::filesystem::path& base);

}  // namespace vmh
