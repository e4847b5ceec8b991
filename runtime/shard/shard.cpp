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
#include "runtime/report/report.h"
#include "runtime/shard/checksum.h"
#include "runtime/shard/document_part.h"
#include "runtime/shard/manifest.h"
#include "runtime/shard/split.h"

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
  // The checksum is taken from the bytes the reader reads, in its one pass
  // over the file; read otherwise only when that read did not get through.
  bool pending = false;
  bool fed = false;
  Checksum sum;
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
  std::unique_ptr<std::ofstream> document;  // the output document, as the sections end
  bool empty_range = false;                 // the current step has no BY group in the range
  fs::path html, graphs, tables;
  std::vector<Shown> shown;           // in the order given
  std::vector<StepRecord> records;    // of the steps ended, without origins
  long long failed_groups = 0;        // in steps that kept their outputs
  bool step_dropped_outputs = false;  // a step failed and replaced nothing
  bool error_outside_groups = false;  // an error not given in a BY group
  // The split file the shard reads its shares from, when there is one, and
  // the inputs given a part in the current step (a SCORE set of the same
  // file is read whole).
  bool have_split = false;
  fs::path split_file;
  SplitFile split;
  std::vector<fs::path> parted;
  // A run that writes a split file instead of fitting: where its outputs go
  // (and are removed), and what it found.
  int splitting = 0;  // the shard count, 0 when not splitting
  fs::path scratch;
  SplitFile found;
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
  if (!o && run().splitting > 0) {
    // A split writes nothing: its outputs go to a scratch folder.
    const std::string n = std::to_string(run().outputs.size());
    run().outputs.push_back(Output{display, *file, target, absolute_path(*sidecar),
                                   run().scratch / (n + ".csv"),
                                   run().scratch / (n + ".schema.json"), false});
    o = &run().outputs.back();
  } else if (!o) {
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
  Input in;
  in.display = display;
  in.file = p;
  in.found.sum = FileSum{display, p, "", 0};
  const bool known = identity_of(p, &in.found.identity);
  // A file the split read, unchanged since: its checksum is the split's,
  // and the shard reads no more of it than its share.
  const SplitStep* described = nullptr;
  for (const auto& st : run().split.steps)
    if (run().have_split && st.input.sum.file == p && known &&
        same_file(st.input.identity, in.found.identity))
      described = &st;
  if (described) {
    in.found.sum.checksum = described->input.sum.checksum;
    in.found.sum.size = described->input.sum.size;
  } else if (!known) {
    in.found.sum.checksum = "unreadable";
  } else {
    in.pending = true;
  }
  run().inputs.push_back(in);
  return true;
}

namespace {

Input* pending_input(const fs::path& file) {
  const fs::path p = absolute_path(file);
  for (auto& e : run().inputs)
    if (e.file == p && e.pending) return &e;
  return nullptr;
}

// The checksum of an input, from the bytes the reader handed over when it
// read the whole file, else from the file.
void take_checksum(Input* in) {
  in->pending = false;
  if (in->fed && in->sum.size() == in->found.identity.size) {
    in->found.sum.checksum = in->sum.hex();
    in->found.sum.size = in->sum.size();
  } else if (!file_checksum(in->file, &in->found.sum.checksum, &in->found.sum.size)) {
    in->found.sum.checksum = "unreadable";
  }
}

ds::ByteSink input_bytes(const fs::path& file) {
  Input* in = pending_input(file);
  if (!in || in->fed) return ds::ByteSink();
  in->fed = true;
  const size_t k = static_cast<size_t>(in - run().inputs.data());
  return [k](const char* data, size_t size) { run().inputs[k].sum.add(data, size); };
}

void input_read(const fs::path& file) {
  if (Input* in = pending_input(file)) take_checksum(in);
}

vm::MsgArg text_arg(const std::string& s) {
  return vm::arg_text(static_cast<int32_t>(s.size()), s.data());
}

// The split file cannot be used: the shard fails, naming it and why.
void split_refused(const std::string& what) {
  const std::string who = shard_name(spec().index, spec().count);
  const std::string file = run().split_file.string();
  issue(kGroup, 15, {text_arg(who), text_arg(file), text_arg(what)});
}

std::string values_text(const std::vector<std::string>& v) {
  if (v.empty()) return "none";
  std::string t;
  for (const auto& x : v) t.append(t.empty() ? "" : " ").append(x);
  return t;
}

}  // namespace

bool program_read(const std::string& text) {
  Run& r = run();
  r.program_checksum = text_checksum(text);
  r.program_size = text.size();
  if (r.splitting > 0 || !active()) return true;
  // A split file beside the program gives each shard its share of the
  // inputs it describes.
  r.split_file = split_path(r.program);
  std::error_code ec;
  if (!fs::exists(r.split_file, ec)) return true;
  std::string why;
  if (!read_split(r.split_file, &r.split, &why)) {
    split_refused(why);
    return false;
  }
  if (r.split.program_checksum != r.program_checksum || r.split.program_size != r.program_size) {
    split_refused("it was made for another version of the program");
    return false;
  }
  if (r.split.shards != spec().count) {
    const std::string who = shard_name(spec().index, spec().count);
    issue(kGroup, 16,
          {text_arg(who), text_arg(r.split_file.string()), vm::arg_int(r.split.shards)});
    return true;
  }
  r.have_split = true;
  return true;
}

namespace {

int input_part(const std::string& display, const fs::path& file, char delimiter, char decimal,
               InputPart* part, std::string* why) {
  Run& r = run();
  if (!r.have_split) return 0;
  const fs::path p = absolute_path(file);
  for (const auto& e : r.parted)
    if (e == p) return 0;
  const SplitStep* st = nullptr;
  for (const auto& e : r.split.steps)
    if (e.step == session().step_number && e.input.sum.file == p) st = &e;
  if (!st || st->delimiter != delimiter || st->decimal != decimal) return 0;
  FileIdentity now;
  if (!identity_of(p, &now) || !same_file(now, st->input.identity)) {
    const std::string what =
        display + " (" + p.string() + ") " +
        (identity_of(p, &now) ? "has changed since the split read it" : "no longer exists");
    split_refused(what);
    *why = what;
    return -1;
  }
  const SplitRange& range = st->ranges[static_cast<size_t>(spec().index)];
  part->range.begin = range.begin;
  part->range.end = range.end;
  part->range.first_line = range.first_line;
  part->range.shapes = st->shapes;
  part->first_obs = range.first_obs;
  part->observations = range.observations;
  part->whole_nobs = st->observations;
  part->whole_groups = st->groups;
  part->by_columns = st->by_columns;
  part->first_by = range.first_by;
  part->last_by = range.last_by;
  r.parted.push_back(p);
  const std::string who = shard_name(spec().index, spec().count);
  const std::string bytes = std::to_string(range.end - range.begin);
  const std::string obs = range.observations == 0
                              ? std::string("no observations")
                              : "observations " + std::to_string(range.first_obs + 1) + " to " +
                                    std::to_string(range.first_obs + range.observations);
  issue(kGroup, 17,
        {text_arg(who), text_arg(bytes), text_arg(display), text_arg(obs),
         text_arg(r.split_file.string())});
  return 1;
}

bool part_read(const std::string& display, const fs::path& file, const InputPart& part,
               int64_t observations, const std::vector<std::string>& first,
               const std::vector<std::string>& last, std::string* why) {
  std::string what;
  const std::string name = display + " (" + absolute_path(file).string() + ")";
  if (observations != part.observations)
    what = "its share of " + name + " holds " + std::to_string(observations) +
           " observations where the split recorded " + std::to_string(part.observations);
  else if (first != part.first_by)
    what = "its share of " + name + " starts with the BY values " + values_text(first) +
           " where the split recorded " + values_text(part.first_by);
  else if (last != part.last_by)
    what = "its share of " + name + " ends with the BY values " + values_text(last) +
           " where the split recorded " + values_text(part.last_by);
  if (what.empty()) return true;
  split_refused(what);
  *why = what;
  return false;
}

}  // namespace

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

namespace {

void groups_found(const GroupsFound& f);

// The data set service's hooks in a shard, or in a split when `splitting`:
// a split reads every input whole, fits no group and hands each DATA=
// set's groups over.
DataSetShardHooks data_set_hooks(bool splitting) {
  DataSetShardHooks h;
  if (splitting) {
    h.group_place = [](int64_t, int64_t) { return 1; };
    h.note_no_groups = [] {};
    h.groups_counted = [](const std::string&, int64_t, int64_t) {};
    h.groups_found = groups_found;
  } else {
    h.group_place = [](int64_t start, int64_t nobs) {
      return shard_of_group(start, nobs, spec().count) - spec().index;
    };
    h.note_no_groups = note_no_groups;
    h.groups_counted = groups_counted;
    h.input_part = input_part;
    h.part_read = part_read;
  }
  h.redirect_output = redirect_output;
  h.output_written = output_written;
  h.input_opened = input_opened;
  h.input_bytes = input_bytes;
  h.input_read = input_read;
  return h;
}

}  // namespace

bool begin(const fs::path& program, std::string* why) {
  // The data set service reads this shard's groups and writes its parts.
  dataset_shard_hooks() = data_set_hooks(false);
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
  add_step_hooks(StepHooks{[] {
                             run().empty_range = false;
                             run().parted.clear();
                           },
                           [](bool dropped) { step_ended(dropped); }});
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

bool stream_document(std::ostream* listing, std::string* why) {
  Run& r = run();
  const Spec& s = spec();
  const fs::path path = document_path(r.program, s.index, s.count);
  r.document = std::make_unique<std::ofstream>(path, std::ios::binary | std::ios::trunc);
  *r.document << document_head();
  if (!*r.document) {
    *why = "cannot write the output document " + path.string();
    r.document.reset();
    return false;
  }
  std::ofstream* doc = r.document.get();
  ods_stream_sections(listing, [doc](size_t step, const ods::ByGroup& section) {
    *doc << section_line(step, section);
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
  for (auto& in : r.inputs) {
    if (in.pending) take_checksum(&in);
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
    // The sections not written yet, then the steps.
    ods_end_section_stream();
    if (!r.document) {
      r.document =
          std::make_unique<std::ofstream>(m.document.file, std::ios::binary | std::ios::trunc);
      *r.document << document_head();
      for (size_t k = 0; k < ods::report().steps.size(); ++k)
        for (const auto& by : ods::report().steps[k]->by_groups)
          *r.document << section_line(k, *by);
    }
    std::ofstream& doc = *r.document;
    doc << steps_line(ods::report(), step_records());
    doc.close();
    const bool written = !doc.fail();
    r.document.reset();
    if (!written || !file_checksum(m.document.file, &m.document.checksum, &m.document.size)) {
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

namespace vmh::shard {

namespace {

// A step's DATA= set with its BY groups, in a run that splits: its cut
// among the shards.
void groups_found(const GroupsFound& f) {
  Run& r = run();
  const int step = session().step_number;
  for (const auto& st : r.found.steps)
    if (st.step == step) return;  // the step's DATA= set was cut already
  const fs::path p = absolute_path(f.file);
  const Input* in = nullptr;
  for (const auto& e : r.inputs)
    if (e.file == p) in = &e;
  const std::string which = "step " + std::to_string(step) + " (" + f.display + ")";
  // Unsorted data fails a run at its first group out of order: shards that
  // read the whole file fail as that run does.
  if (!f.sorted || !in || !f.table->places || in->found.sum.checksum == "unreadable" ||
      f.table->places->start.size() != static_cast<size_t>(f.table->nobs)) {
    const std::string why =
        !f.sorted ? "it is not sorted by its BY variables" : "it could not be read as one file";
    issue(kGroup, 18, {text_arg(which), text_arg(why)});
    return;
  }
  SplitStep st;
  st.step = step;
  st.display = f.display;
  st.input = in->found;
  st.delimiter = f.delimiter;
  st.decimal = f.decimal;
  st.by_names = f.by_names;
  st.by_columns = f.by_columns;
  st.observations = f.table->nobs;
  st.groups = static_cast<int64_t>(f.starts.size());
  st.shapes = f.table->shapes;
  st.ranges = cut_ranges(f.starts, f.table->nobs, r.splitting, *f.table->places, f.values);
  r.found.steps.push_back(std::move(st));
}

}  // namespace

bool split_begin(const fs::path& program, int count, std::string* why) {
  // The data set service reads every step's inputs whole and hands the
  // DATA= set's groups over; no group is fitted and nothing is written.
  dataset_shard_hooks() = data_set_hooks(true);
  Run& r = run();
  r = Run{};
  r.program = absolute_path(program);
  r.splitting = count;
  // The steps' notes tell of outputs that the split does not write; its
  // own notes, warnings and errors are what a user needs to see.
  log_redirect([](const std::string& line) {
    if (line.rfind("NOTE ", 0) == 0 && line.rfind("NOTE 218-", 0) != 0) return;
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
  });
  std::error_code ec;
  r.scratch = fs::temp_directory_path(ec) / ("velmarik-split-" + std::to_string(::getpid()));
  fs::remove_all(r.scratch, ec);
  if (!fs::create_directories(r.scratch, ec)) {
    *why = "cannot make the scratch folder " + r.scratch.string();
    return false;
  }
  return true;
}

bool split_finish(std::string* why) {
  Run& r = run();
  log_redirect(nullptr);
  std::error_code ec;
  fs::remove_all(r.scratch, ec);
  SplitFile& s = r.found;
  s.program = r.program;
  s.program_checksum = r.program_checksum;
  s.program_size = r.program_size;
  s.shards = r.splitting;
  // An input that changed while the split read it would cut the shards'
  // shares from two versions.
  for (auto& in : r.inputs) {
    if (in.pending) take_checksum(&in);
    FileIdentity now;
    if (!identity_of(in.file, &now) || !(now == in.found.identity)) {
      *why = in.display + " (" + in.file.string() + ") changed while it was split";
      return false;
    }
  }
  const fs::path path = split_path(r.program);
  if (!write_split(path, s, why)) return false;
  issue(kGroup, 19,
        {text_arg(path.string()), vm::arg_int(static_cast<int64_t>(s.steps.size())),
         vm::arg_int(s.shards)});
  return true;
}

}  // namespace vmh::shard
