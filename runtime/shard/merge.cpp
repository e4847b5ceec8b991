// Checking the shards' manifests and parts, and joining the parts.
#include "runtime/shard/merge.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <system_error>

#include "runtime/core/groups.h"
#include "runtime/core/host_core.h"
#include "runtime/core/session.h"
#include "runtime/dataset/replace.h"
#include "runtime/dataset/table.h"
#include "runtime/report/render.h"
#include "runtime/report/report.h"
#include "runtime/report/report_writer.h"
#include "runtime/report/table_files.h"
#include "runtime/shard/checksum.h"
#include "runtime/shard/document_part.h"
#include "runtime/shard/shard.h"

namespace vmh::shard {

namespace fs = std::filesystem;

namespace {

vm::MsgArg text_arg(const std::string& s) {
  return vm::arg_text(static_cast<int32_t>(s.size()), s.data());
}

void say(int number, const std::string& a, const std::string& b = std::string()) {
  issue(kGroup, number, {text_arg(a), text_arg(b)});
}

bool read_text(const fs::path& p, std::string* out) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  *out = ss.str();
  return !in.bad();
}

// The first line of a file, with its line end.
bool first_line(const fs::path& p, std::string* line) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  std::getline(in, *line);
  if (!in.eof()) line->push_back('\n');
  return !in.bad();
}

// A file as it is on disk now against the size and checksum recorded of it.
enum class OnDisk { Same, Missing, Unreadable, Differs };
OnDisk compare_with_disk(const FileSum& f) {
  std::string sum;
  uint64_t size = 0;
  std::error_code ec;
  if (!fs::exists(f.file, ec)) return OnDisk::Missing;
  if (!file_checksum(f.file, &sum, &size)) return OnDisk::Unreadable;
  return sum == f.checksum && size == f.size ? OnDisk::Same : OnDisk::Differs;
}

// Checks one part file against what its manifest says.
bool part_intact(const FileSum& f, std::string* why) {
  const OnDisk state = compare_with_disk(f);
  if (state == OnDisk::Same) return true;
  *why = "its part " + f.file.string() + " of " + f.display +
         (state == OnDisk::Missing      ? " does not exist"
          : state == OnDisk::Unreadable ? " cannot be read"
                                        : " is not the file the shard wrote (size or checksum "
                                          "differs)");
  return false;
}

bool same_outputs(const Manifest& a, const Manifest& b) {
  if (a.outputs.size() != b.outputs.size()) return false;
  for (size_t k = 0; k < a.outputs.size(); ++k)
    if (a.outputs[k].target != b.outputs[k].target) return false;
  return true;
}

std::string input_difference(const Manifest& first, const Manifest& m) {
  for (const auto& in : m.inputs) {
    bool found = false;
    for (const auto& f : first.inputs)
      if (f.sum.file == in.sum.file) {
        found = true;
        if (f.sum.checksum != in.sum.checksum || f.sum.size != in.sum.size)
          return "it read another version of " + in.sum.display + " (" + in.sum.file.string() +
                 ") than shard " + std::to_string(first.index);
      }
    if (!found)
      return "it read " + in.sum.display + " (" + in.sum.file.string() + "), which shard " +
             std::to_string(first.index) + " did not";
  }
  for (const auto& f : first.inputs) {
    bool found = false;
    for (const auto& in : m.inputs) found = found || in.sum.file == f.sum.file;
    if (!found)
      return "it did not read " + f.sum.display + " (" + f.sum.file.string() + "), which shard " +
             std::to_string(first.index) + " read";
  }
  return std::string();
}

// An input as it is on disk now against what the shard read.
std::string input_now(const InputSum& in) {
  const OnDisk state = compare_with_disk(in.sum);
  if (state == OnDisk::Same) return std::string();
  return in.sum.display + " (" + in.sum.file.string() +
         (state == OnDisk::Missing      ? ") no longer exists"
          : state == OnDisk::Unreadable ? ") cannot be read"
                                        : ") has changed since the shard read it (size or "
                                          "checksum differs); run the shards again");
}

std::string settings_text(const RunOptions& o) {
  std::string t;
  for (const auto& [k, v] : o.settings) {
    if (!t.empty()) t += ' ';
    t.append(k).append("=").append(v);
  }
  return t.empty() ? "no --set" : "--set " + t;
}

// The run options of a shard against the first one's.
std::string options_difference(const Manifest& first, const Manifest& m) {
  const std::string than = " than shard " + std::to_string(first.index);
  const RunOptions &a = first.options, &b = m.options;
  if (a.graphics != b.graphics)
    return std::string("it ran with graphics ") + (b.graphics ? "on" : "off") + ", shard " +
           std::to_string(first.index) + " with graphics " + (a.graphics ? "on" : "off");
  if (a.settings != b.settings)
    return "it ran with " + settings_text(b) + ", shard " + std::to_string(first.index) + " with " +
           settings_text(a);
  if (a.linalg_threads != b.linalg_threads)
    return "it ran with --linalg-threads " + std::to_string(b.linalg_threads) + ", shard " +
           std::to_string(first.index) + " with " + std::to_string(a.linalg_threads) +
           " (large fits may then differ in their last digits)";
  if (m.html != first.html || m.graphs != first.graphs || m.tables != first.tables ||
      m.cwd != first.cwd)
    return "it was run with another --html, --graphs or --tables, or in another folder," + than;
  if (m.steps.size() != first.steps.size()) return "it ran other steps" + than;
  for (size_t k = 0; k < m.steps.size(); ++k) {
    const StepCounts &x = first.steps[k], &y = m.steps[k];
    if (!(x == y))
      return "step " + std::to_string(y.step) + " read " + std::to_string(y.observations) +
             " observations in " + std::to_string(y.groups) + " BY groups of " + y.data +
             ", shard " + std::to_string(first.index) + " " + std::to_string(x.observations) +
             " in " + std::to_string(x.groups);
  }
  return std::string();
}

// Appends the part's bytes to `fd`, without its first line when `skip_header`,
// and adds them to `stamp`.
bool append_part(int fd, const fs::path& part, bool skip_header, ds::FileStamp* stamp,
                 std::string* why) {
  int in = ::open(part.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    *why = part.string() + ": " + std::strerror(errno);
    return false;
  }
  std::vector<char> buf(1 << 20);
  bool in_header = skip_header;
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      *why = part.string() + ": " + std::strerror(errno);
      ok = false;
      break;
    }
    if (n == 0) break;
    const char* p = buf.data();
    size_t len = static_cast<size_t>(n);
    if (in_header) {
      const void* nl = std::memchr(p, '\n', len);
      if (!nl) continue;
      size_t skip = static_cast<size_t>(static_cast<const char*>(nl) - p) + 1;
      p += skip;
      len -= skip;
      in_header = false;
    }
    stamp->add(p, len);
    if (!ds::write_all(fd, p, len, why)) {
      ok = false;
      break;
    }
  }
  ::close(in);
  return ok;
}

// A merged data set written to temporary files beside its target and sidecar.
struct Pending {
  const PartEntry* entry = nullptr;
  fs::path csv_tmp, side_tmp;
};

void remove_temporaries(std::vector<Pending>& pending) {
  for (auto& p : pending) {
    ds::remove_temp(p.csv_tmp);
    ds::remove_temp(p.side_tmp);
  }
}

// A part's sidecar without the size and CRC of its CSV file, which differ
// from part to part; empty when it cannot be read.
std::string sidecar_declarations(const fs::path& sidecar) {
  std::string text, out;
  if (!read_text(sidecar, &text) || !ds::restamp_sidecar(text, nullptr, &out)) return std::string();
  return out;
}

// Writes the parts of output k, in shard order, to a temporary file beside
// the target, and its sidecar (shard 0's declarations with the size and CRC
// of the joined file) beside the sidecar. False with the reason in *why.
bool write_joined(const std::vector<Manifest>& manifests, size_t k, Pending* p, std::string* why) {
  const PartEntry& e = *p->entry;
  ds::remove_stale_temps(e.target);
  ds::remove_stale_temps(e.sidecar);
  int fd = ds::create_temp(e.target, &p->csv_tmp);
  if (fd < 0) {
    *why = e.target.string() + ": " + std::strerror(errno);
    return false;
  }
  ds::FileStamp stamp;
  bool ok = true;
  for (size_t i = 0; ok && i < manifests.size(); ++i)
    ok = append_part(fd, manifests[i].outputs[k].part.file, i > 0, &stamp, why);
  ok = ok && ds::sync_fd(fd, why);
  if (::close(fd) != 0 && ok) {
    *why = std::strerror(errno);
    ok = false;
  }
  if (!ok) return false;
  std::string side, text;
  if (!read_text(e.part_sidecar.file, &side) || !ds::restamp_sidecar(side, &stamp, &text)) {
    *why = e.part_sidecar.file.string() + " cannot be read";
    return false;
  }
  p->side_tmp = p->csv_tmp;
  p->side_tmp += ".schema";
  int sfd = ds::create_temp_named(p->side_tmp, ds::mode_for(e.sidecar));
  if (sfd < 0) {
    *why = e.sidecar.string() + ": " + std::strerror(errno);
    p->side_tmp.clear();
    return false;
  }
  ok = ds::write_all_synced(sfd, text, why);
  if (::close(sfd) != 0 && ok) {
    *why = std::strerror(errno);
    ok = false;
  }
  return ok;
}

}  // namespace

bool check_shards(const fs::path& program, int count, std::vector<Manifest>* manifests) {
  bool ok = true;
  auto problem = [&](int i, const std::string& why) {
    say(1, shard_name(i, count), why);
    ok = false;
  };
  std::string prog_sum;
  uint64_t prog_size = 0;
  if (!file_checksum(program, &prog_sum, &prog_size)) {
    say(4, program.string(), "the program cannot be read");
    return false;
  }
  manifests->assign(static_cast<size_t>(count), Manifest{});
  std::vector<bool> have(static_cast<size_t>(count), false);
  for (int i = 0; i < count; ++i) {
    Manifest& m = (*manifests)[static_cast<size_t>(i)];
    std::string why;
    if (!read_manifest(manifest_path(program, i, count), &m, &why)) {
      problem(i, why);
      continue;
    }
    if (m.index != i || m.count != count) {
      problem(i, "its manifest is that of shard " + shard_name(m.index, m.count));
      continue;
    }
    if (m.exit_status != 0) {
      problem(i, "it failed (exit status " + std::to_string(m.exit_status) + "); its log is " +
                     m.log.string());
      continue;
    }
    if (m.program_checksum != prog_sum || m.program_size != prog_size) {
      problem(i, "it ran another version of the program than " + program.string());
      continue;
    }
    have[static_cast<size_t>(i)] = true;
  }
  const Manifest* first = nullptr;
  for (int i = 0; i < count; ++i) {
    if (!have[static_cast<size_t>(i)]) continue;
    const Manifest& m = (*manifests)[static_cast<size_t>(i)];
    if (!first) {
      first = &m;
      for (const auto& in : m.inputs)
        if (std::string d = input_now(in); !d.empty()) problem(i, d);
    } else {
      std::string d = input_difference(*first, m);
      if (!d.empty()) {
        problem(i, d);
        continue;
      }
      if (!same_outputs(*first, m)) {
        problem(i, "it wrote other data sets than shard " + std::to_string(first->index));
        continue;
      }
    }
    {
      std::string why;
      if (!part_intact(m.document, &why)) problem(i, why);
      if (std::string d = options_difference(*first, m); !d.empty()) problem(i, d);
    }
    for (size_t k = 0; k < m.outputs.size(); ++k) {
      const PartEntry& e = m.outputs[k];
      std::string why;
      if (!part_intact(e.part, &why) || !part_intact(e.part_sidecar, &why)) {
        problem(i, why);
        continue;
      }
      if (&m == first) continue;
      const PartEntry& f = first->outputs[k];
      std::string h0, h;
      const std::string s0 = sidecar_declarations(f.part_sidecar.file);
      if (s0.empty() || sidecar_declarations(e.part_sidecar.file) != s0 ||
          !first_line(f.part.file, &h0) || !first_line(e.part.file, &h) || h != h0)
        problem(i, "its part of " + e.display + " has other variables or attributes than shard " +
                       std::to_string(first->index) + "'s (mismatched parts)");
    }
  }
  return ok;
}

int merge_parts(const std::vector<Manifest>& manifests) {
  if (manifests.empty()) return 1;
  const Manifest& first = manifests.front();
  std::vector<Pending> pending;
  // Write every merged pair first; replace only when all were written.
  for (size_t k = 0; k < first.outputs.size(); ++k) {
    pending.push_back(Pending{&first.outputs[k], {}, {}});
    std::string why;
    if (!write_joined(manifests, k, &pending.back(), &why)) {
      say(4, first.outputs[k].display, why);
      remove_temporaries(pending);
      say(2, first.program.string());
      return 1;
    }
  }
  int status = 0;
  for (auto& p : pending) {
    std::string path, why;
    if (!ds::replace_pair(p.csv_tmp, p.entry->target, p.side_tmp, p.entry->sidecar, &path, &why)) {
      say(4, p.entry->display, path.append(": ").append(why));
      status = 1;
      continue;
    }
    p.csv_tmp.clear();
    p.side_tmp.clear();
    say(3, p.entry->display, "joined from " + std::to_string(manifests.size()) + " parts");
  }
  remove_temporaries(pending);
  return status;
}

bool join_document_parts(const std::vector<Manifest>& manifests,
                         std::vector<DocumentPart>* parts_out, ods::Report* whole,
                         std::vector<StepSummary>* summaries) {
  std::vector<DocumentPart>& parts = *parts_out;
  parts.clear();
  parts.resize(manifests.size());
  for (size_t i = 0; i < manifests.size(); ++i) {
    std::string why;
    if (!read_document_part(manifests[i].document.file, &parts[i], &why)) {
      say(1, shard_name(static_cast<int>(i), static_cast<int>(manifests.size())),
          "its output document " + manifests[i].document.file.string() + " cannot be read" +
              (why.empty() ? std::string() : ": " + why));
      return false;
    }
  }
  std::string why;
  if (!join_documents(parts, whole, summaries, &why)) {
    say(1, shard_name(0, static_cast<int>(manifests.size())), why);
    return false;
  }
  return true;
}

namespace {

// Logs what each merged step says of its groups as a whole: the messages not
// shown for more groups and the failed groups, as one run's log does.
// Returns the number of failed groups.
long long log_summaries(const std::vector<StepSummary>& summaries) {
  long long failed = 0;
  for (const StepSummary& s : summaries) {
    issue(kGroup, 11, {vm::arg_int(s.number), text_arg(s.procedure)});
    for (const auto& h : s.hidden) issue_repeated_message(h.group, h.number, h.count);
    if (s.failed > 0) issue_failed_groups(s.failed, s.reached, s.failed_named);
    failed += s.failed;
  }
  return failed;
}

// Removes what the merge consumed: each shard's manifest first (so that a
// removal cut short leaves no manifest whose parts are gone), then its parts
// and its output document. The logs stay.
void remove_parts(const std::vector<Manifest>& manifests, const fs::path& program) {
  bool all = true;
  auto remove = [&](const fs::path& p) {
    std::error_code ec;
    if (!fs::remove(p, ec) && ec) {
      say(13, p.string(), ec.message());
      all = false;
    }
  };
  for (const Manifest& m : manifests) {
    remove(manifest_path(program, m.index, m.count));
    for (const PartEntry& e : m.outputs) {
      remove(e.part.file);
      remove(e.part_sidecar.file);
    }
    remove(m.document.file);
  }
  if (all) issue(kGroup, 12, {vm::arg_int(static_cast<int64_t>(manifests.size()))});
}

}  // namespace

// Reads the sections of step `s` of every shard, in shard order, into the
// step; with `stream`, each is handed on as it comes (the report or the
// listing being written as the sections end). False (logged) when a
// document cannot be read.
bool read_step_sections(std::vector<DocumentPart>& parts, size_t s, bool stream) {
  ods::StepDoc& step = *ods::report().steps[s];
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string why;
    auto take = [&](std::unique_ptr<ods::ByGroup> by) {
      step.by_groups.push_back(std::move(by));
      if (stream) ods::sections_changed();
    };
    if (!read_sections(parts[i], s, take, &why)) {
      say(1, shard_name(static_cast<int>(i), static_cast<int>(parts.size())),
          "its output document cannot be read: " + why);
      return false;
    }
  }
  return true;
}

int merge_program(const fs::path& program, int count, bool listing, bool keep_parts) {
  std::vector<Manifest> manifests;
  std::vector<StepSummary> summaries;
  std::vector<DocumentPart> parts;
  ods::Report whole;
  if (!check_shards(program, count, &manifests) ||
      !join_document_parts(manifests, &parts, &whole, &summaries)) {
    say(2, program.string());
    return 1;
  }
  int status = merge_parts(manifests);
  if (status != 0) return status;
  const long long failed_groups = log_summaries(summaries);
  // The graphs, the listing and the report of the whole program, drawn from
  // the joined document as a single run draws them.
  ods::report().info = std::move(whole.info);
  ods::report().steps = std::move(whole.steps);
  const Manifest& m = manifests.front();
  // The graph and table folders and the report as the shards were given
  // them, from where they ran, so that the listing names the files as a
  // single run does.
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (!m.graphs.empty() || !m.tables.empty() || !m.html.empty()) fs::current_path(m.cwd, ec);
  if (ec) {
    say(4, m.cwd.string(), "cannot change to it: " + ec.message());
    return 1;
  }
  // The sections, shard after shard in each step. The graph files and the
  // table data sets are written from the whole document, as in one run;
  // otherwise the report and the listing are written as the sections come,
  // and each is dropped once written.
  const bool whole_document = !m.graphs.empty() || !m.tables.empty();
  if (!whole_document && !m.html.empty())
    ods_stream_html(m.html, listing ? &std::cout : nullptr);
  else if (!whole_document)
    ods_stream_sections(listing ? &std::cout : nullptr, {});
  std::vector<bool> closed;
  for (auto& step : ods::report().steps) {
    closed.push_back(step->closed);
    step->closed = false;  // until its sections are in
  }
  for (size_t s = 0; s < ods::report().steps.size(); ++s) {
    if (!read_step_sections(parts, s, !whole_document)) {
      ods_end_html_stream();
      ods_end_section_stream();
      if (!cwd.empty()) fs::current_path(cwd, ec);
      return 1;
    }
    ods::report().steps[s]->closed = closed[s];
    if (!whole_document) ods::sections_changed();
  }
  if (!m.graphs.empty()) {
    int n = 0;
    std::string why;
    if (ods_write_graphs(m.graphs, &n, &why)) {
      say(8, program.string(), std::to_string(n) + " graph files in " + m.graphs.string());
    } else {
      say(4, m.graphs.string(), why);
      status = 1;
    }
  }
  if (!m.tables.empty()) {
    int n = 0;
    std::string why;
    if (ods_write_tables(ods::report(), m.tables, &n, &why)) {
      say(8, program.string(), std::to_string(n) + " table data sets in " + m.tables.string());
    } else {
      say(4, m.tables.string(), why);
      status = 1;
    }
  }
  if (listing) ods_write_listing(std::cout);
  ods_end_section_stream();
  if (!m.html.empty()) {
    std::string why, where;
    if (ods_write_html(m.html, &where, &why))
      say(8, program.string(), "the report " + where);
    else {
      say(4, m.html.string(), why);
      status = 1;
    }
  }
  if (!cwd.empty()) fs::current_path(cwd, ec);
  if (status == 0 && !keep_parts) remove_parts(manifests, program);
  // Failed BY groups fail the whole, as they fail one run of the program.
  return failed_groups > 0 ? 1 : status;
}

}  // namespace vmh::shard
