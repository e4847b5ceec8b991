// The output service's side of a run: the step boundaries, where the BY line
// comes from, the listing and the HTML report.
//
// The service installs itself when its family vector is first asked for (the
// service table is built): the session's step hooks then open a new step
// section of the document at every step start and free the step's objects and
// string handles at its end, and the runner's report hooks (report_hooks.h)
// get `write_listing` (every step's listing) and `write_html`. The command
// only has to say where the BY line comes from, once:
//   ods_set_by_group_source(f)   f() returns the data set service's current BY
//                                group (a serial that changes with every group
//                                and its BY line "x=1 g=a"); without it every
//                                step has one section with no BY line.
#pragma once
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

#include "runtime/document/document.h"

namespace vmh {

void ods_set_by_group_source(ods::ByGroupSource source);

// The program, version and start time the report's header shows.
void ods_set_run_info(const std::string& program, const std::string& text,
                      const std::string& version);

// Installs the hooks above (idempotent; called by the family accessors).
void ods_install_hooks();

// Step boundaries (the step hooks call them).
void ods_step_begin();
void ods_step_end();

// The listing of every step so far.
void ods_write_listing(std::ostream& out);
// Writes the HTML report of every step so far (report_writer.h: a file, or a
// folder past a size), whole or not at all; *where is the file a reader
// opens. False with *error set when it cannot be written.
bool ods_write_html(const std::filesystem::path& path, std::string* where, std::string* error);
// Renders the report bound for `path`, and the listing to `listing` unless
// it is null, while the run goes: each BY group section once complete,
// then dropped from the document (ods_write_html(path) and
// ods_write_listing() then write the same bytes as from the whole
// document). Only for a run that writes nothing else from the document at
// its end (graph files, table data sets).
bool ods_stream_html(const std::filesystem::path& path, std::ostream* listing);
// Stops it, dropping what was rendered.
void ods_end_html_stream();
// Without a report: the listing (to `listing` unless it is null) written
// and each BY group section handed to `sink` (unless it is empty) as the
// section is complete, then dropped from the document, so that a run of
// many groups keeps no more than an overview row per group. For a run that
// writes nothing else from the document at its end; ods_write_listing()
// then ends the listing. The sink sees each section in order: the step's
// index in the report and the section's.
using SectionSink = std::function<void(size_t step, const ods::ByGroup& section)>;
void ods_stream_sections(std::ostream* listing, SectionSink sink);
// Hands over the sections not handed over yet (the run is over) and stops.
void ods_end_section_stream();
// Writes every drawn graph of every step so far as a stand-alone SVG file in
// `dir`, each whole or not at all, named by step, BY values, dependent and
// graph name ("step1_site-north_height_FitPlot.svg", the BY values spelled
// as by_name_part does; a step without BY groups has none, a repeated name
// gets "_2", "_3", ...), and records the path on the graph for the listing.
// False with *error set when the folder or a file cannot be written.
bool ods_write_graphs(const std::filesystem::path& dir, int* count, std::string* error);

}  // namespace vmh
