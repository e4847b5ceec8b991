// Writing and reading shard manifests.
#include "runtime/shard/manifest.h"

#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>

namespace vmh::shard {

namespace {

// read_manifest refuses a file that differs in either constant, so changing one makes every
// manifest already on disk unreadable.
constexpr const char* kKind = "velmarik shard manifest";
constexpr int kVersion = 1;

// An empty display leaves the "name" key out, and sum_from turns the missing key back into an
// empty string.
nlohmann::ordered_json sum_json(const FileSum& f) {
  nlohmann::ordered_json j;
  if (!f.display.empty()) j["name"] = f.display;
  j["file"] = f.file.string();
  j["size"] = f.size;
  j["checksum"] = f.checksum;
  return j;
}

// Throws when "file", "size" or "checksum" is missing or of the wrong type, so call it only inside
// read_manifest's try block.
FileSum sum_from(const nlohmann::json& j) {
  FileSum f;
  f.display = j.value("name", std::string());
  f.file = j.at("file").get<std::string>();
  f.size = j.at("size").get<uint64_t>();
  f.checksum = j.at("checksum").get<std::string>();
  return f;
}

}  // namespace

bool write_manifest(const std::filesystem::path& path, const Manifest& m, std::string* why) {
  nlohmann::ordered_json j;
  j["kind"] = kKind;
  j["version"] = kVersion;
  // The initialisers are positional: display, file, checksum, size, with the checksum before the
  // size.
  j["program"] = sum_json(FileSum{"", m.program, m.program_checksum, m.program_size});
  j["shard"] = m.index;
  j["shards"] = m.count;
  j["exit_status"] = m.exit_status;
  j["failed_groups"] = m.failed_groups;
  j["log"] = m.log.string();
  j["inputs"] = nlohmann::ordered_json::array();
  for (const auto& in : m.inputs) j["inputs"].push_back(sum_json(in));
  j["outputs"] = nlohmann::ordered_json::array();
  for (const auto& o : m.outputs) {
    nlohmann::ordered_json e;
    e["name"] = o.display;
    e["target"] = o.target.string();
    e["sidecar"] = o.sidecar.string();
    // Both parts go without a name of their own; the entry's "name" serves for them, and
    // read_manifest copies it back.
    e["part"] = sum_json(FileSum{"", o.part.file, o.part.checksum, o.part.size});
    e["part_sidecar"] =
        sum_json(FileSum{"", o.part_sidecar.file, o.part_sidecar.checksum, o.part_sidecar.size});
    j["outputs"].push_back(e);
  }
  j["document"] = sum_json(m.document);
  j["html"] = m.html.string();
  j["graphs"] = m.graphs.string();
  j["cwd"] = m.cwd.string();
  j["tables"] = m.tables.string();
  // The temporary file lies beside the target so that the rename stays within one file system; for
  // process 4711, "m.json" is first written as "m.json.4711.tmp".
  std::filesystem::path tmp = path;
  tmp += "." + std::to_string(::getpid()) + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    // With the default handler dump would throw on a path that is not valid UTF-8; this one writes
    // U+FFFD for the bad bytes.
    out << j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    // Buffered bytes may fail only when written out, so flush before testing the stream.
    out.flush();
    if (!out) {
      *why = "cannot write the manifest " + path.string();
      std::error_code ec;
      std::filesystem::remove(tmp, ec);
      return false;
    }
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    *why = "cannot write the manifest " + path.string() + ": " + ec.message();
    // This call overwrites ec, so the message has to be built before it.
    std::filesystem::remove(tmp, ec);
    return false;
  }
  return true;
}

// Fields are filled as they are parsed: after a false return *m may be partly set and must not be
// used.
bool read_manifest(const std::filesystem::path& path, Manifest* m, std::string* why) {
  std::ifstream in(path);
  if (!in) {
    *why = "its manifest " + path.string() + " does not exist (the shard did not finish)";
    return false;
  }
  try {
    nlohmann::json j = nlohmann::json::parse(in);
    if (j.value("kind", std::string()) != kKind || j.value("version", 0) != kVersion) {
      *why = path.string() + " is not a shard manifest of this version";
      return false;
    }
    FileSum prog = sum_from(j.at("program"));
    m->program = prog.file;
    m->program_checksum = prog.checksum;
    m->program_size = prog.size;
    m->index = j.at("shard").get<int>();
    m->count = j.at("shards").get<int>();
    m->exit_status = j.at("exit_status").get<int>();
    // Unlike the at() fields, this one and "tables" may be absent and then take a default.
    m->failed_groups = j.value("failed_groups", 0LL);
    m->log = j.at("log").get<std::string>();
    m->inputs.clear();
    for (const auto& e : j.at("inputs")) m->inputs.push_back(sum_from(e));
    m->outputs.clear();
    for (const auto& e : j.at("outputs")) {
      PartEntry p;
      p.display = e.at("name").get<std::string>();
      p.target = e.at("target").get<std::string>();
      p.sidecar = e.at("sidecar").get<std::string>();
      p.part = sum_from(e.at("part"));
      p.part_sidecar = sum_from(e.at("part_sidecar"));
      // Messages about a damaged part name its data set from this display.
      p.part.display = p.part_sidecar.display = p.display;
      m->outputs.push_back(p);
    }
    m->document = sum_from(j.at("document"));
    m->document.display = "the output document";
    m->html = j.at("html").get<std::string>();
    m->graphs = j.at("graphs").get<std::string>();
    m->cwd = j.at("cwd").get<std::string>();
    m->tables = j.value("tables", std::string());
  } catch (const std::exception& e) {
    *why = "its manifest " + path.string() + " cannot be read: " + e.what();
    return false;
  }
  return true;
}

}  // namespace vmh::shard
