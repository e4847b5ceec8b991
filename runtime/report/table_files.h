// Every table of the run as a CSV data set: one data set per table name and
// step, the rows of all BY groups and dependents together, with the BY
// variables and the dependent as leading columns, so that the statistics of
// thousands of groups read into an analysis in one line.
#pragma once
#include <filesystem>
#include <string>

#include "runtime/document/document.h"

namespace vmh {

// Writes the tables of every step of `report` into `dir` (made when missing):
// "FitStatistics.csv", ... for a run of one step, "step2_FitStatistics.csv"
// and so on when the run has several. A factoid list (DataSummary,
// FitSummary) becomes the columns Label and Value. A step with BY groups
// also gets "Overview.csv" (overview.h: one row per group and dependent).
// Each file is written whole or not at all (a temporary file renamed over
// the old one). Numbers are written in the
// shortest form that reads back to the same double, missing values as empty
// fields. *files receives the number of data sets written. False with *error
// set when a file cannot be written.
bool ods_write_tables(const ods::Report& report, const std::filesystem::path& dir, int* files,
                      std::string* error);

}  // namespace vmh
