// `velmarik help [STATEMENT]`: the statement reference shipped inside the
// command, one section per statement.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vmcli {

// Prints the list of statements (no name) or one statement's section to
// standard output; an unknown name is a usage error on standard error.
// Returns the exit status.
int help_command(const std::vector<std::string>& names);

// A section of the reference as plain text for a terminal of `width`
// columns: paragraphs wrapped, tables in aligned columns whose cells wrap,
// syntax lines as written, no Markdown marks.
std::string render_for_terminal(std::string_view markdown, size_t width);

// Columns of the terminal on standard output, else of COLUMNS, else 80.
size_t terminal_width();

}  // namespace vmcli
