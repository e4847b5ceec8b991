// `velmarik help [STATEMENT]`: the statement reference shipped inside the
// command, one section per statement.
#pragma once

#include <string>
#include <vector>

namespace vmcli {

// Prints the list of statements (no name) or one statement's section to
// standard output; an unknown name is a usage error on standard error.
// Returns the exit status.
int help_command(const std::vector<std::string>& names);

}  // namespace vmcli
