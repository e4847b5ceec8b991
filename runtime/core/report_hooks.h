// Hooks through which the output manager renders what the steps delivered.
// The output part sets them (for instance when its family vector is first
// asked for); the runner calls the ones that are set.
#pragma once
#include <functional>
#include <ostream>
#include <string>

namespace vmh {

struct ReportHooks {
  // A procedure step begins: its 1-based number, procedure name and first line.
  std::function<void(int step_number, const std::string& keyword, int line)> begin_step;
  // That step ended with `code`.
  std::function<void(int step_number, int code)> end_step;
  // End of the run: the listing of every step (unless --no-listing).
  std::function<void(std::ostream& out)> write_listing;
  // End of the run with --html FILE: the report (*where: the file a reader
  // opens); false and *error when it cannot be written.
  std::function<bool(const std::string& path, std::string* where, std::string* error)> write_html;
  // End of the run with --graphs DIR, before the listing: every graph as its
  // own SVG file in DIR (made when missing); *count files written. False and
  // *error when the folder or a file cannot be written.
  std::function<bool(const std::string& dir, int* count, std::string* error)> write_graphs;
  // A data set was read (the first time in a step) or written.
  std::function<void(bool output, const std::string& name, const std::string& file)> data_set;
};

ReportHooks& report_hooks();

// The data set service tells the report which data sets a run read and
// wrote: its display name ("WORK.FIT") and file.
void report_data_set(bool output, const std::string& name, const std::string& file);

}  // namespace vmh
