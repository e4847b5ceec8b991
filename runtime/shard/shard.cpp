// A sharded run: the part names, the group ranges, what the shard read and
// wrote, its log and its manifest.
#include "runtime/shard/shard.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <system_error>

#include "runtime/core/groups.h"
#include "runtime/core/host_core.h"
#include "runtime/core/session.h"
#include "runtime/dataset/shard_hooks.h"
#include "runtime/document/document.h"
#include "runtime/shard/checksum.h"
#include "runtime/shard/document_part.h"
#include "runtime/shard/manifest.h"

namespace vmh::shard {

namespace {

struct Output {
  std::string display;
  fs::path given;  // the target as resolved from the program's name
  fs::path target, sidecar, part, part_sidecar;
  bool written = false;
};

struct Input {
  std::string display;
  fs::path file;
  InputSum found;  // as the shard found it when it opened it
};

// A warning or error given while a step's document was open, as the
// document records it, and where it came from.
struct Shown {
  int step = 0;
  std::string line;
  MessageOrigin origin;
  int group = 0, number = 0;
  std::string text;  // as repeats are counted
};

struct Run {
  fs::path program;
  std::string program_checksum;  // of the text the run read
  uint64_t program_size = 0;
  RunOptions options;
  std::vector<StepCounts> steps;
  std::vector<Output> outputs;  // in the order first named
  std::vector<Input> inputs;    // in the order first read
  std::unique_ptr<std::ofstream> log;
  bool empty_range = false;  // the current step has no BY group in the range
  fs::path html, graphs, tables;
  std::vector<Shown> shown;           // in the order given
  std::vector<StepRecord> records;    // of the steps ended, without origins
  long long failed_groups = 0;        // in steps that kept their outputs
  bool step_dropped_outputs = false;  // a step failed and replaced nothing
  bool error_outside_groups = false;  // an error not given in a BY group
};

Run& run() {
  static Run r;
  return r;
}

fs::path absolute_path(const fs::path& p) {
  std::error_code ec;
  fs::path a = fs::weakly_canonical(fs::absolute(p, ec), ec);
  return ec ? p : a;
}

bool identity_of(const fs::path& file, FileIdentity* id) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return false;
  id->device = static_cast<uint64_t>(st.st_dev);
  id->inode = static_cast<uint64_t>(st.st_ino);
  id->mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  id->size = static_cast<uint64_t>(st.st_size);
  return true;
}

// What changed between two identities of one path, for the message.
std::string identity_change(const FileIdentity& then, const FileIdentity& now) {
  if (then.device != now.device || then.inode != now.inode)
    return "another file was put in its place";
  if (then.size != now.size)
    return "its size went from " + std::to_string(then.size) + " to " + std::to_string(now.size) +
           " bytes";
  return "it was written to";
}

bool parse_int(const std::string& s, int* out) {
  if (s.empty()) return false;
  const char* end = s.data() + s.size();
  auto r = std::from_chars(s.data(), end, *out);
  return r.ec == std::errc() && r.ptr == end;
}

}  // namespace

Spec& spec() {
  static Spec s;
  return s;
}

bool parse_count(const std::string& text, int* out, std::string* why) {
  int k = 0;
  if (!parse_int(text, &k) || k < 1 || k > kMaxShards) {
    *why = "the number of shards must be a whole number from 1 to " + std::to_string(kMaxShards) +
           ", got '" + text + "'";
    return false;
  }
  *out = k;
  return true;
}

bool parse_spec(const std::string& text, Spec* out, std::string* why) {
  size_t slash = text.find('/');
  int i = 0, k = 0;
  if (slash == std::string::npos || !parse_int(text.substr(0, slash), &i)) {
    *why = "--shard expects I/K (shard I of K, I from 0 to K-1), got '" + text + "'";
    return false;
  }
  if (!parse_count(text.substr(slash + 1), &k, why)) return false;
  if (i < 0 || i >= k) {
    *why = "--shard " + text + ": I must be from 0 to " + std::to_string(k - 1);
    return false;
  }
  out->index = i;
  out->count = k;
  return true;
}

std::string shard_name(int index, int count) {
  return std::to_string(index) + " of " + std::to_string(count);
}

std::string part_tag(int index, int count) {
  return "part-" + std::to_string(index) + "-of-" + std::to_string(count);
}

fs::path part_path(const fs::path& file, int index, int count) {
  static const std::string kSidecar = ".schema.json";
  std::string name = file.filename().string();
  std::string tag = "." + part_tag(index, count);
  size_t cut;
  if (name.size() > kSidecar.size() &&
      name.compare(name.size() - kSidecar.size(), kSidecar.size(), kSidecar) == 0)
    cut = name.size() - kSidecar.size();
  else
    cut = file.has_extension() && file.stem() != "" ? file.stem().string().size() : name.size();
  return file.parent_path() / (name.substr(0, cut) + tag + name.substr(cut));
}

fs::path manifest_path(const fs::path& program, int index, int count) {
  return program.parent_path() /
         (program.stem().string() + "." + part_tag(index, count) + ".manifest.json");
}

fs::path document_path(const fs::path& program, int index, int count) {
  return program.parent_path() /
         (program.stem().string() + "." + part_tag(index, count) + ".document.json");
}

void set_report_targets(const fs::path& html, const fs::path& graphs, const fs::path& tables) {
  run().tables = tables;
  run().html = html.empty() ? fs::path() : absolute_path(html);
  run().graphs = graphs;  // as given: the listing names the graph files by it
}

fs::path log_path(const fs::path& program, int index, int count) {
  return program.parent_path() / (program.stem().string() + "." + part_tag(index, count) + ".log");
}

int shard_of_group(int64_t start, int64_t nobs, int count) {
  if (nobs <= 0 || start <= 0) return 0;
  unsigned __int128 k = static_cast<unsigned __int128>(start) * static_cast<unsigned>(count);
  int s = static_cast<int>(k / static_cast<uint64_t>(nobs));
  return s < count ? s : count - 1;
}

void note_no_groups() {
  run().empty_range = true;
  const std::string who = shard_name(spec().index, spec().count);
  issue(kGroup, 9, {vm::arg_text(static_cast<int32_t>(who.size()), who.data())});
}

void redirect_output(const std::string& display, fs::path* file, fs::path* sidecar) {
  const Spec& s = spec();
  fs::path target = absolute_path(*file);
  Output* o = nullptr;
  for (auto& e : run().outputs)
    if (e.target == target) o = &e;
  if (!o) {
    run().outputs.push_back(Output{display, *file, target, absolute_path(*sidecar),
                                   part_path(target, s.index, s.count),
                                   part_path(absolute_path(*sidecar), s.index, s.count), false});
    o = &run().outputs.back();
  }
  *file = o->part;
  *sidecar = o->part_sidecar;
}

fs::path output_written(const fs::path& file) {
  fs::path p = absolute_path(file);
  for (auto& e : run().outputs)
    if (e.part == p) {
      e.written = true;
      return e.given;
    }
  return file;
}

bool input_opened(const std::string& display, const fs::path& file, std::string* why) {
  fs::path p = absolute_path(file);
  for (const auto& e : run().outputs)
    if (e.written && (e.target == p || e.part == p)) {
      std::vector<vm::MsgArg> args = {
          vm::arg_text(static_cast<int32_t>(display.size()), display.data())};
      *why = format_message(kGroup, 5, args);
      issue(kGroup, 5, args);
      return false;
    }
  for (const auto& e : run().inputs)
    if (e.file == p) return true;
  // Taken now, before the first read: a file that changes later has another
  // identity when the shard ends, and other shards that read another version
  // have another checksum.
  Input in{display, p, {}};
  in.found.sum = FileSum{display, p, "", 0};
  if (!identity_of(p, &in.found.identity) ||
      !file_checksum(p, &in.found.sum.checksum, &in.found.sum.size))
    in.found.sum.checksum = "unreadable";
  run().inputs.push_back(in);
  return true;
}

void program_read(const std::string& text) {
  run().program_checksum = text_checksum(text);
  run().program_size = text.size();
}

void set_run_options(const RunOptions& options) { run().options = options; }

void groups_counted(const std::string& display, int64_t observations, int64_t groups) {
  run().steps.push_back(StepCounts{session().step_number, display, observations, groups});
}

bool file_checksum(const fs::path& file, std::string* hex, uint64_t* size) {
  std::FILE* f = std::fopen(file.c_str(), "rb");
  if (!f) return false;
  Checksum c;
  std::vector<char> buf(1 << 20);
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) c.add(buf.data(), n);
  bool ok = !std::ferror(f);
  std::fclose(f);
  if (!ok) return false;
  *hex = c.hex();
  *size = c.size();
  return true;
}

std::string text_checksum(const std::string& bytes) {
  Checksum c;
  c.add(bytes.data(), bytes.size());
  return c.hex();
}

namespace {

// A file the shard read changed before it was done: the shard fails.
void changed(const std::string& file, const std::string& what, const std::string& how,
             Manifest* m) {
  const Spec& s = spec();
  const std::string who = shard_name(s.index, s.count);
  const std::string name = what == "the program" ? "the program " + file : what + " (" + file + ")";
  issue(kGroup, 14,
        {vm::arg_text(static_cast<int32_t>(who.size()), who.data()),
         vm::arg_text(static_cast<int32_t>(name.size()), name.data()),
         vm::arg_text(static_cast<int32_t>(how.size()), how.data())});
  if (m->exit_status == 0) m->exit_status = 1;
}

// Keeps what the merge needs to show the step's messages and sum up its
// groups as one run does, and notes errors that a failed BY group does not
// explain.
void message_shown(Severity sev, int group, int number, const std::string& text) {
  Run& r = run();
  const ShownMessage& from = shown_message();
  const bool summary = group == kHostGroup && number == msg::kGroupsFailed;
  const bool step_failed = group == kHostGroup && number == msg::kStepFailed;
  if (sev == Severity::Error && !from.in_group && !summary && !step_failed &&
      !(in_step() && r.empty_range))
    r.error_outside_groups = true;
  const auto& steps = ods::report().steps;
  if (sev == Severity::Note || steps.empty() || steps.back()->closed) return;
  Shown s;
  s.step = steps.back()->number;
  s.line = std::string(severity_name(sev)) + " " + std::to_string(group) + "-" +
           std::to_string(number) + ": " + text;
  s.origin.in_group = from.in_group;
  s.origin.serial = from.serial;
  s.origin.failed_summary = summary;
  s.group = group;
  s.number = number;
  s.text = from.text;
  r.shown.push_back(std::move(s));
}

// A step that failed only in some of its BY groups kept its outputs: its
// parts are complete, and the merge reports the failed groups.
void step_ended(bool dropped) {
  Run& r = run();
  const StepGroupRecord& g = groups_step_record();
  if (dropped)
    r.step_dropped_outputs = true;
  else
    r.failed_groups += g.failed;
  r.records.push_back(StepRecord{session().step_number, {}, g});
}

// The records of the document's steps, each message with its origin.
std::vector<StepRecord> step_records() {
  Run& r = run();
  std::vector<StepRecord> out;
  size_t next = 0;
  for (const auto& step : ods::report().steps) {
    StepRecord rec;
    for (const auto& e : r.records)
      if (e.number == step->number) rec = e;
    rec.number = step->number;
    for (const auto& m : step->messages) {
      MessageOrigin o;
      size_t k = next;
      while (k < r.shown.size() && !(r.shown[k].step == step->number && r.shown[k].line == m.line))
        ++k;
      if (k < r.shown.size()) {
        const Shown& sh = r.shown[k];
        o = sh.origin;
        for (size_t j = 0; o.in_group && j < rec.groups.messages.size(); ++j) {
          const GroupMessage& gm = rec.groups.messages[j];
          if (gm.group == sh.group && gm.number == sh.number) o.repeat = static_cast<int>(j);
        }
        next = k + 1;
      }
      rec.origins.push_back(o);
    }
    out.push_back(std::move(rec));
  }
  return out;
}

}  // namespace

bool begin(const fs::path& program, std::string* why) {
  // The data set service reads this shard's groups and writes its parts.
  dataset_shard_hooks() =
      DataSetShardHooks{[](int64_t start, int64_t nobs) {
                          return shard_of_group(start, nobs, spec().count) - spec().index;
                        },
                        note_no_groups,
                        redirect_output,
                        output_written,
                        input_opened,
                        groups_counted};
  Run& r = run();
  r = Run{};
  r.program = absolute_path(program);
  const Spec& s = spec();
  std::error_code ec;
  fs::path m = manifest_path(r.program, s.index, s.count);
  fs::remove(m, ec);
  if (ec) {
    *why = "cannot remove the previous manifest " + m.string() + ": " + ec.message();
    return false;
  }
  fs::path l = log_path(r.program, s.index, s.count);
  r.log = std::make_unique<std::ofstream>(l, std::ios::trunc);
  if (!*r.log) {
    *why = "cannot write the shard's log " + l.string();
    return false;
  }
  // A step with no group in the range did nothing: the codes that checks
  // before the first group leave (and that the groups' codes replace in a
  // whole run) do not fail it.
  add_step_hooks(
      StepHooks{[] { run().empty_range = false; }, [](bool dropped) { step_ended(dropped); }});
  session().step_code_filter = [](int code) {
    return run().empty_range && !session().step_failed_by_host ? 0 : code;
  };
  log_listen(message_shown);
  std::ofstream* log = r.log.get();
  log_redirect([log](const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
    *log << line << '\n';
    log->flush();
  });
  return true;
}

bool finish(int* status, std::string* why) {
  Run& r = run();
  const Spec& s = spec();
  // A shard whose only failures were BY groups that failed (their steps kept
  // their outputs) ends well: the merge reports the groups and fails as one
  // run of the program does.
  if (*status == 1 && r.failed_groups > 0 && !r.step_dropped_outputs && !r.error_outside_groups) {
    const std::string who = shard_name(s.index, s.count);
    issue(kGroup, 10,
          {vm::arg_text(static_cast<int32_t>(who.size()), who.data()),
           vm::arg_int(static_cast<int64_t>(r.failed_groups))});
    *status = 0;
  }
  const int exit_status = *status;
  Manifest m;
  m.program = r.program;
  m.index = s.index;
  m.count = s.count;
  m.exit_status = exit_status;
  m.failed_groups = r.failed_groups;
  m.log = log_path(r.program, s.index, s.count);
  m.program_checksum = r.program_checksum;
  m.program_size = r.program_size;
  m.options = r.options;
  m.steps = r.steps;
  // The program and the inputs must still be what the shard read.
  std::string now_sum;
  uint64_t now_size = 0;
  if (!file_checksum(r.program, &now_sum, &now_size) || now_sum != r.program_checksum ||
      now_size != r.program_size)
    changed(r.program.string(), "the program", "its text is not the one the shard ran", &m);
  for (const auto& in : r.inputs) {
    FileIdentity now;
    if (!identity_of(in.file, &now))
      changed(in.file.string(), in.display, "it was removed", &m);
    else if (!(now == in.found.identity))
      changed(in.file.string(), in.display, identity_change(in.found.identity, now), &m);
    m.inputs.push_back(in.found);
  }
  for (const auto& o : r.outputs) {
    if (!o.written) continue;
    PartEntry p;
    p.display = o.display;
    p.target = o.target;
    p.sidecar = o.sidecar;
    p.part = FileSum{o.display, o.part, "", 0};
    p.part_sidecar = FileSum{o.display, o.part_sidecar, "", 0};
    if (!file_checksum(o.part, &p.part.checksum, &p.part.size) ||
        !file_checksum(o.part_sidecar, &p.part_sidecar.checksum, &p.part_sidecar.size)) {
      *why = "cannot read the part " + o.part.string();
      m.exit_status = exit_status == 0 ? 1 : exit_status;
      continue;
    }
    m.outputs.push_back(p);
  }
  m.html = r.html;
  m.graphs = r.graphs;
  m.tables = r.tables;
  std::error_code ec;
  m.cwd = fs::current_path(ec);
  m.document.file = document_path(r.program, s.index, s.count);
  {
    std::ofstream doc(m.document.file, std::ios::binary | std::ios::trunc);
    doc << document_to_json(ods::report(), step_records());
    doc.flush();
    if (!doc || !file_checksum(m.document.file, &m.document.checksum, &m.document.size)) {
      *why = "cannot write the output document " + m.document.file.string();
      return false;
    }
  }
  log_redirect(nullptr);
  r.log.reset();
  fs::path path = manifest_path(r.program, s.index, s.count);
  std::string err;
  if (!write_manifest(path, m, &err)) {
    *why = err;
    return false;
  }
  *status = m.exit_status;
  return m.exit_status == exit_status;
}

}  // namespace vmh::shard
