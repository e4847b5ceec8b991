// A sharded run: the part names, the group ranges, what the shard read and
// wrote, its log and its manifest.
#include "runtime/shard/shard.h"

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <system_error>

#include "runtime/ods/document.h"
#include "runtime/session.h"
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
};

struct Run {
  fs::path program;
  std::vector<Output> outputs;  // in the order first named
  std::vector<Input> inputs;    // in the order first read
  std::unique_ptr<std::ofstream> log;
  bool empty_range = false;  // the current step has no BY group in the range
  fs::path html, graphs, tables;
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
  std::string who = std::to_string(spec().index) + " of " + std::to_string(spec().count);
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
  run().inputs.push_back(Input{display, p});
  return true;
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

bool begin(const fs::path& program, std::string* why) {
  Run& r = run();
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
  add_step_hooks(StepHooks{[] { run().empty_range = false; }, [](bool) {}});
  session().step_code_filter = [](int code) {
    return run().empty_range && !session().step_failed_by_host ? 0 : code;
  };
  std::ofstream* log = r.log.get();
  log_redirect([log](const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
    *log << line << '\n';
    log->flush();
  });
  return true;
}

bool finish(int exit_status, std::string* why) {
  Run& r = run();
  const Spec& s = spec();
  Manifest m;
  m.program = r.program;
  m.index = s.index;
  m.count = s.count;
  m.exit_status = exit_status;
  m.log = log_path(r.program, s.index, s.count);
  if (!file_checksum(r.program, &m.program_checksum, &m.program_size)) {
    *why = "cannot read the program " + r.program.string();
    return false;
  }
  for (const auto& in : r.inputs) {
    FileSum f{in.display, in.file, "", 0};
    if (!file_checksum(in.file, &f.checksum, &f.size)) f.checksum = "unreadable";
    m.inputs.push_back(f);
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
    doc << document_to_json(ods::report());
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
  return m.exit_status == exit_status;
}

}  // namespace vmh::shard
