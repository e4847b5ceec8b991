// Writing and reading shard manifests.
#include "runtime/shard/manifest.h"

#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>

#include "runtime/shard/bounded_json.h"

namespace vmh::shard {

namespace {

// Turns a shard's manifest into JSON and back, with file paths stored so that a copied run folder
// still resolves. The writer makes paths relative to the run's folder and records where that
// folder lies from the manifest; the reader first rebuilds the folder from that record, then
// resolves the other paths against it. Both directions share the field names and the path rules,
// so a change to one side needs the same change to the other. The finished text goes to disk
// through a temporary file and a rename.
constexpr const char* kKind = "velmarik shard manifest";
// The reader accepts this exact number and no other, so raise it when a field it requires is added
// or changes meaning.
constexpr int kVersion = 2;

namespace fs = std::filesystem;

// Paths inside the run's folder are written relative to it; others (a
// library elsewhere, say) stay as they are.
struct Paths {
  fs::path base;
  // With base /w/run, /w/run/out/a.csv becomes out/a.csv, while /w/lib/b.csv would become
  // ../lib/b.csv and so is kept absolute. Empty and already relative paths pass through unchanged.
  fs::path out(const fs::path& p) const {
    if (p.empty() || !p.is_absolute() || base.empty()) return p;
    fs::path r = p.lexically_relative(base);
    // An empty result means no relative form exists; it is tested first because an empty path has
    // no first component to look at.
    if (r.empty() || *r.begin() == "..") return p;
    return r;
  }
  // Undoes out(). An empty path must stay empty, since it means "none" for the HTML report, and
  // joining it to the base would name the folder itself.
  fs::path in(const fs::path& p) const {
    if (p.empty() || p.is_absolute() || base.empty()) return p;
    return (base / p).lexically_normal();
  }
};

// The name is left out when empty, and sum_from reads its absence back as an empty string.
nlohmann::ordered_json sum_json(const FileSum& f, const Paths& paths) {
  nlohmann::ordered_json j;
  if (!f.display.empty()) j["name"] = f.display;
  j["file"] = paths.out(f.file).string();
  j["size"] = f.size;
  j["checksum"] = f.checksum;
  return j;
}

FileSum sum_from(const nlohmann::json& j, const Paths& paths) {
  FileSum f;
  f.display = j.value("name", std::string());
  f.file = paths.in(j.at("file").get<std::string>());
  f.size = j.at("size").get<uint64_t>();
  f.checksum = j.at("checksum").get<std::string>();
  return f;
}

}  // namespace

bool write_manifest(const std::filesystem::path& path, const Manifest& m, std::string* why) {
  const Paths paths{m.cwd};
  nlohmann::ordered_json j;
  j["kind"] = kKind;
  j["version"] = kVersion;
  j["folder"] = m.cwd.string();
  // Relative to the manifest's own folder: with the manifest in /w/run/jobs and the run in /w/run
  // this is "..", which stays true when the tree is copied.
  j["folder_from_program"] = m.cwd.lexically_relative(path.parent_path()).string();
  j["program"] = sum_json(FileSum{"", m.program, m.program_checksum, m.program_size}, paths);
  j["shard"] = m.index;
  j["shards"] = m.count;
  j["exit_status"] = m.exit_status;
  j["failed_groups"] = m.failed_groups;
  j["log"] = paths.out(m.log).string();
  j["inputs"] = nlohmann::ordered_json::array();
  for (const auto& in : m.inputs) {
    nlohmann::ordered_json e = sum_json(in.sum, paths);
    e["device"] = in.identity.device;
    e["inode"] = in.identity.inode;
    e["mtime_ns"] = in.identity.mtime_ns;
    // Kept under its own key because "size" in the same object already holds the size that goes
    // with the checksum.
    e["size_when_read"] = in.identity.size;
    j["inputs"].push_back(e);
  }
  j["steps"] = nlohmann::ordered_json::array();
  for (const auto& st : m.steps)
    j["steps"].push_back({{"step", st.step},
                          {"data", st.data},
                          {"observations", st.observations},
                          {"groups", st.groups}});
  nlohmann::ordered_json opts;
  opts["graphics"] = m.options.graphics;
  opts["settings"] = nlohmann::ordered_json::object();
  for (const auto& [k, v] : m.options.settings) opts["settings"][k] = v;
  opts["linalg_threads"] = m.options.linalg_threads;
  j["options"] = opts;
  j["outputs"] = nlohmann::ordered_json::array();
  for (const auto& o : m.outputs) {
    nlohmann::ordered_json e;
    e["name"] = o.display;
    e["target"] = paths.out(o.target).string();
    e["sidecar"] = paths.out(o.sidecar).string();
    e["part"] = sum_json(FileSum{"", o.part.file, o.part.checksum, o.part.size}, paths);
    e["part_sidecar"] = sum_json(
        FileSum{"", o.part_sidecar.file, o.part_sidecar.checksum, o.part_sidecar.size}, paths);
    j["outputs"].push_back(e);
  }
  j["document"] = sum_json(m.document, paths);
  j["html"] = paths.out(m.html).string();
  // Graphs and tables are stored as given, not through paths; the merge changes to the run's
  // folder before it uses them.
  j["graphs"] = m.graphs.string();
  j["tables"] = m.tables.string();
  // The replace handler puts a substitute character for bytes that are not UTF-8, where dump would
  // otherwise throw.
  return write_through_temporary(
      path, j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n", "the manifest",
      why);
}

bool write_through_temporary(const std::filesystem::path& path, const std::string& text,
                             const std::string& what, std::string* why) {
  std::filesystem::path tmp = path;
  // The process number keeps two processes writing the same path off each other's temporary, and
  // staying in the same folder lets the rename replace the target in one step.
  tmp += "." + std::to_string(::getpid()) + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    // Pushes buffered bytes out so that a full disk shows in the stream's state before the old
    // file is replaced.
    out.flush();
    if (!out) {
      *why = "cannot write " + what + " " + path.string();
      std::error_code ec;
      std::filesystem::remove(tmp, ec);
      return false;
    }
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    *why = "cannot write " + what + " " + path.string() + ": " + ec.message();
    // This reuses ec, so the message above has to be built first.
    std::filesystem::remove(tmp, ec);
    return false;
  }
  return true;
}

// On false, *m may be partly filled and must not be used.
bool read_manifest(const std::filesystem::path& path, Manifest* m, std::string* why) {
  std::ifstream in(path);
  if (!in) {
    *why = "its manifest " + path.string() + " does not exist (the shard did not finish)";
    return false;
  }
  // A parse error, an absent field or a wrong type throws, and the handler below turns each into
  // *why.
  try {
    nlohmann::json j = parse_bounded_json(in);
    // Tested before the required fields, so that unrelated JSON objects get this message and not
    // one about an absent field.
    if (j.value("kind", std::string()) != kKind || j.value("version", 0) != kVersion) {
      *why = path.string() + " is not a shard manifest of this version";
      return false;
    }
    // The run's folder as it lies now: found from the manifest's place.
    const fs::path from_program = j.at("folder_from_program").get<std::string>();
    m->folder = j.at("folder").get<std::string>();
    // Must be set before paths is built. A manifest now in /copy/jobs with ".." gives /copy, so
    // out/a.csv resolves to /copy/out/a.csv.
    m->cwd = (fs::absolute(path).parent_path() / from_program).lexically_normal();
    const Paths paths{m->cwd};
    FileSum prog = sum_from(j.at("program"), paths);
    m->program = prog.file;
    m->program_checksum = prog.checksum;
    m->program_size = prog.size;
    m->index = j.at("shard").get<int>();
    m->count = j.at("shards").get<int>();
    m->exit_status = j.at("exit_status").get<int>();
    m->failed_groups = j.value("failed_groups", 0LL);
    m->log = paths.in(j.at("log").get<std::string>());
    m->inputs.clear();
    for (const auto& e : j.at("inputs")) {
      InputSum in{sum_from(e, paths), {}};
      in.identity.device = e.at("device").get<uint64_t>();
      in.identity.inode = e.at("inode").get<uint64_t>();
      in.identity.mtime_ns = e.at("mtime_ns").get<int64_t>();
      in.identity.size = e.at("size_when_read").get<uint64_t>();
      m->inputs.push_back(in);
    }
    m->steps.clear();
    for (const auto& e : j.at("steps"))
      m->steps.push_back(StepCounts{e.at("step").get<int>(), e.at("data").get<std::string>(),
                                    e.at("observations").get<int64_t>(),
                                    e.at("groups").get<int64_t>()});
    const auto& opts = j.at("options");
    m->options.graphics = opts.at("graphics").get<bool>();
    m->options.settings.clear();
    // This JSON type iterates its keys in sorted order, which matches the by-name order of
    // settings that the merge's comparison of shards depends on.
    for (const auto& [k, v] : opts.at("settings").items())
      m->options.settings.emplace_back(k, v.get<std::string>());
    m->options.linalg_threads = opts.at("linalg_threads").get<int>();
    m->outputs.clear();
    for (const auto& e : j.at("outputs")) {
      PartEntry p;
      p.display = e.at("name").get<std::string>();
      p.target = paths.in(e.at("target").get<std::string>());
      p.sidecar = paths.in(e.at("sidecar").get<std::string>());
      p.part = sum_from(e.at("part"), paths);
      p.part_sidecar = sum_from(e.at("part_sidecar"), paths);
      // The parts are written without a name of their own, so they take the data set's for the
      // merge's messages.
      p.part.display = p.part_sidecar.display = p.display;
      m->outputs.push_back(p);
    }
    m->document = sum_from(j.at("document"), paths);
    m->document.display = "the output document";
    m->html = paths.in(j.at("html").get<std::string>());
    m->graphs = j.at("graphs").get<std::string>();
    m->tables = j.at("tables").get<std::string>();
  } catch (const std::exception& e) {
    *why = "its manifest " + path.string() + " cannot be read: " + e.what();
    return false;
  }
  return true;
}

}  // namespace vmh::shard
