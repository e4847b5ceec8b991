#include "runtime/report/report.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string_view>
#include <vector>

#include "runtime/core/groups.h"
#include "runtime/core/host_core.h"
#include "runtime/core/report_hooks.h"
#include "runtime/core/session.h"
#include "runtime/core/tasks.h"
#include "runtime/core/work_queue.h"
#include "runtime/dataset/output_file.h"
#include "runtime/graphs/graphs.h"
#include "runtime/report/overview.h"
#include "runtime/report/render.h"
#include "runtime/report/report_writer.h"
#include "runtime/report/service.h"

namespace vmh {

void ods_set_by_group_source(ods::ByGroupSource source) {
  ods::set_by_group_source(std::move(source));
}

void ods_set_run_info(const std::string& program, const std::string& text,
                      const std::string& version) {
  ods::RunInfo& info = ods::report().info;
  info.program = program;
  info.text = text;
  info.version = version;
  std::time_t now = std::time(nullptr);
  char buf[64];
  std::tm tm{};
  localtime_r(&now, &tm);
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %Z", &tm);
  info.started = buf;
}

void ods_install_hooks() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  add_step_hooks(StepHooks{[] { ods_step_begin(); }, [](bool) { ods_step_end(); }});
  ReportHooks& h = report_hooks();
  h.write_listing = [](std::ostream& out) { ods_write_listing(out); };
  h.write_html = [](const std::string& path, std::string* where, std::string* error) {
    return ods_write_html(path, where, error);
  };
  h.write_graphs = [](const std::string& dir, int* count, std::string* error) {
    return ods_write_graphs(dir, count, error);
  };
  h.data_set = [](bool output, const std::string& name, const std::string& file) {
    auto& list = output ? ods::report().info.written : ods::report().info.read;
    for (const auto& d : list)
      if (d.file == file) return;
    list.push_back({name, file});
  };
  // What each BY group's messages say of it, for the overview: also the
  // messages the log leaves out because they were shown for many groups.
  set_group_message_hook(
      [](Severity sev, int group, int number, long long serial, const std::string& line) {
        if (sev == Severity::Note || ods::report().steps.empty()) return;
        ods::StepDoc& step = *ods::report().steps.back();
        if (step.closed) return;
        if (step.notes.empty() || step.notes.back().serial != serial)
          step.notes.push_back({serial, line});
        ods::GroupNote& n = step.notes.back();
        ++(sev == Severity::Error ? n.errors : n.warnings);
        if (group == ods::kProcedureGroup && number == ods::kMsgAtIntervalEnd) n.at_end = true;
      });
  // Warnings and errors of a step stay with the step, for the report.
  log_listen([](Severity sev, int group, int number, const std::string& text) {
    if (sev == Severity::Note || ods::report().steps.empty()) return;
    ods::StepDoc& step = *ods::report().steps.back();
    if (step.closed) return;
    step.messages.push_back({std::string(sev == Severity::Error ? "ERROR " : "WARNING ") +
                                 std::to_string(group) + "-" + std::to_string(number) + ": " + text,
                             sev == Severity::Error, step.by_groups.size()});
  });
}

void ods_step_begin() {
  ods::release_step_objects();
  ods::begin_step_doc();
}

void ods_step_end() {
  ods::end_step_doc();
  ods::release_step_objects();
}

namespace {

// The report and the listing rendered as the run goes: each BY group
// section, once complete, is rendered into the report (held for a small
// report, written to its pages for a large one) and the listing, and then
// dropped from the document, so that a run of many BY groups keeps no more
// than the report's contents and overview.
struct Stream : ods::HtmlOut {
  ods::ReportWriter writer;
  ods::HtmlStream html;
  std::ostream* listing;  // null: none
  ods::ListingStream list;

  Stream(const std::filesystem::path& target, std::ostream* listing_to, int threads)
      : writer(target), html(this, threads), listing(listing_to) {}
  void step_open(const ods::StepDoc& step, const std::string& id, const std::string& heading,
                 std::string&& lead, std::string&& lead_toc) override {
    writer.step_open(step, id, heading, std::move(lead), std::move(lead_toc));
  }
  void group(const ods::StepDoc& step, size_t b, const std::string& id, std::string&& toc,
             std::vector<std::string>&& body) override {
    // A closed standard output ends the listing, not the run.
    if (listing && *listing) list.group(step, b, *listing);
    writer.group(step, b, id, std::move(toc), std::move(body));
  }
  void step_close(const ods::StepDoc& step) override {
    writer.step_close(step);
    if (listing && *listing) list.step_end(writer.last_rows(), writer.last_by_groups(), *listing);
  }
  void advance(bool all) {
    html.advance(ods::report(), all, [](const ods::StepDoc& step, size_t b) {
      for (auto& st : ods::report().steps)
        if (st.get() == &step) ods::drop_section(*st->by_groups[b]);
    });
  }
};

std::filesystem::path g_target;
std::unique_ptr<Stream> g_stream;

// The listing and a sink of the sections, without a report: each BY group
// section, once complete (a later one began or its step ended), goes to the
// listing and the sink and is dropped; a step's overview ends its listing.
struct SectionStream {
  std::ostream* listing;  // null: none
  SectionSink sink;
  ods::ListingStream list;
  ods::OverviewCollector collector;
  size_t step = 0, group = 0;  // the first section not handed over

  void advance(bool all) {
    auto& steps = ods::report().steps;
    for (; step < steps.size(); ++step, group = 0) {
      ods::StepDoc& st = *steps[step];
      const bool closed = all || st.closed;
      const size_t n = st.by_groups.size();
      for (; group < n && (group + 1 < n || closed); ++group) {
        // A closed standard output ends the listing, not the run.
        if (listing && *listing) {
          list.group(st, group, *listing);
          collector.group(st, group);
        }
        if (sink) sink(step, *st.by_groups[group]);
        ods::drop_section(*st.by_groups[group]);
      }
      if (!closed) break;
      if (listing && *listing) {
        collector.finish(st);
        list.step_end(collector.rows(), collector.by_groups(), *listing);
      }
      collector.clear();
    }
  }
};

std::unique_ptr<SectionStream> g_sections;

}  // namespace

void ods_stream_sections(std::ostream* listing, SectionSink sink) {
  ods_end_html_stream();
  g_sections = std::make_unique<SectionStream>();
  g_sections->listing = listing;
  g_sections->sink = std::move(sink);
  ods::set_section_listener([] { g_sections->advance(false); });
}

void ods_end_section_stream() {
  if (!g_sections) return;
  g_sections->advance(true);
  ods::set_section_listener(nullptr);
  g_sections.reset();
}

bool ods_stream_html(const std::filesystem::path& path, std::ostream* listing) {
  ods_end_html_stream();
  ods_end_section_stream();
  g_target = path;
  g_stream = std::make_unique<Stream>(path, listing, svc_thread_limit());
  ods::set_section_listener([] { g_stream->advance(false); });
  return true;
}

void ods_end_html_stream() {
  ods::set_section_listener(nullptr);
  g_stream.reset();
}

void ods_write_listing(std::ostream& out) {
  if (g_stream && g_stream->listing) {
    g_stream->advance(true);
  } else if (g_sections && g_sections->listing) {
    g_sections->advance(true);
  } else {
    for (const auto& step : ods::report().steps) ods::render_listing(*step, out);
  }
  out.flush();
}

bool ods_write_html(const std::filesystem::path& path, std::string* where, std::string* error) {
  std::string why;
  bool ok;
  if (g_stream && g_target == path) {
    g_stream->advance(true);
    ok = g_stream->writer.finish(ods::report().info, where, &why);
    ods_end_html_stream();
  } else {
    ok = ods::write_report(ods::report(), path, svc_thread_limit(), where, &why);
  }
  if (!ok && error) *error = why;
  return ok;
}

namespace {

// A file name part: letters, digits, '-' and '_' kept, anything else '_'.
std::string file_part(const std::string& s) {
  std::string out;
  for (char c : s)
    out += std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' ? c : '_';
  return out.empty() ? std::string("_") : out;
}

// A graph drawn as a file of its own, as a job.
struct GraphFile : Job {
  ods::Graph* graph;
  std::filesystem::path path;
  const std::string* by_line;  // the BY group's, named in the file's title
  std::string svg;
  GraphFile(ods::Graph* g, std::filesystem::path p, const std::string* by)
      : graph(g), path(std::move(p)), by_line(by) {}
  void run() override { svg = graphs::standalone_svg(*graph, *by_line); }
};

struct GraphFiles {
  std::filesystem::path dir;
  std::string prefix;  // "step1_site-north"
  const std::string* by_line = nullptr;
  std::map<std::string, int> used;
  std::vector<GraphFile> files;  // in the order of the document

  void walk(ods::Node& n, const std::string& dep) {
    for (auto& c : n.children) {
      if (c->kind == ods::Node::Kind::Group) {
        bool is_dep = c->group_type == "Dependent";
        walk(*c, is_dep ? c->name : dep);
      } else if (c->kind == ods::Node::Kind::Graph &&
                 graphs::has_renderer(c->graph->template_path)) {
        ods::Graph& g = *c->graph;
        std::string base = prefix;
        if (!dep.empty()) base.append("_").append(file_part(dep));
        base.append("_").append(file_part(g.name));
        int k = ++used[base];
        std::string file = base;
        if (k > 1) file.append("_").append(std::to_string(k));
        files.emplace_back(&g, dir / file.append(".svg"), by_line);
      }
    }
  }

  // Draws the files on up to `threads` threads, a few per thread ahead of
  // the one written, and writes them in order up to the first that fails.
  bool write(int threads, int* count, std::string* error) {
    WorkQueue queue(threads);
    const size_t ahead = jobs_ahead(threads);
    size_t queued = 0;
    for (size_t i = 0; i < files.size(); ++i) {
      for (; threads > 1 && queued < files.size() && queued <= i + ahead; ++queued)
        queue.submit(&files[queued]);
      GraphFile& f = files[i];
      if (threads > 1)
        queue.finish(&f);
      else
        f.run();
      // Each file whole or not at all: the previous one stays when this
      // one cannot be written.
      const bool ok = ds::replace_file(f.path, f.svg, error);
      std::string().swap(f.svg);
      if (!ok) return false;
      f.graph->file = f.path.string();
      ++*count;
    }
    return true;
  }
};

}  // namespace

bool ods_write_graphs(const std::filesystem::path& dir, int* count, std::string* error) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec || !std::filesystem::is_directory(dir, ec)) {
    if (error) *error = "cannot make the folder " + dir.string();
    return false;
  }
  GraphFiles files;
  files.dir = dir;
  for (const auto& step : ods::report().steps) {
    for (size_t b = 0; b < step->by_groups.size(); ++b) {
      const std::string& line = step->by_groups[b]->by_line;
      files.prefix = "step" + std::to_string(step->number);
      if (!line.empty())
        files.prefix += "_" + ods::by_name_part(line);
      else if (step->by_groups.size() > 1)
        files.prefix += "_by" + std::to_string(b + 1);
      files.by_line = &line;
      files.walk(step->by_groups[b]->root, "");
    }
  }
  int written = 0;
  std::string why;
  const bool ok = files.write(svc_thread_limit(), &written, &why);
  if (count) *count = written;
  if (!ok && error) *error = why;
  return ok;
}

}  // namespace vmh
