// Writing, reading and cutting split files.
#include "runtime/shard/split.h"

#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "runtime/shard/bounded_json.h"
#include "runtime/shard/shard.h"

namespace vmh::shard {

namespace {

namespace fs = std::filesystem;

// Both values go into every file written and must match on reading, so a change to the layout of
// the JSON needs a new version number, or read_split would take an older file for a current one.
constexpr const char* kKind = "velmarik split";
constexpr int kVersion = 1;
// Files inside the split file's folder are named relative to it.
fs::path out_path(const fs::path& p, const fs::path& base) {
  // The relation is worked out from the text of the paths alone, without touching the disk. With
  // base /w, /w/in/a.csv becomes in/a.csv, while /data/a.csv would become ../data/a.csv and so is
  // kept as given. The result is empty when no relative form exists, and p is kept then too.
  fs::path r = p.lexically_relative(base);
  return r.empty() || *r.begin() == ".." ? p : r;
}
// Reverses out_path: an absolute name stands as it is, and a relative one is joined to the split
// file's folder, so the folder can move together with the files in it.
fs::path in_path(const std::string& p, const fs::path& base) {
  fs::path f(p);
  return f.is_absolute() ? f : (base / f).lexically_normal();
}

// An option that was not set is the zero character; it is stored as an empty string and
// option_char turns that back into zero.
std::string option_text(char c) { return c ? std::string(1, c) : std::string(); }
char option_char(const std::string& s) {
  // The exception ends in read_split's handler, which reports it through *why.
  if (s.size() > 1) throw std::runtime_error("a data set option of more than one character");
  return s.empty() ? 0 : s[0];
}

}  // namespace

fs::path split_path(const fs::path& program) {
  // Only the last extension is dropped: "a.b.vmk" gives "a.b.split.json".
  return program.parent_path() / (program.stem().string() + ".split.json");
}

bool same_file(const FileIdentity& a, const FileIdentity& b) {
  return a.inode == b.inode && a.size == b.size && a.mtime_ns == b.mtime_ns;
}

// Works in two passes: the first finds each shard's first group and counts its groups, the second
// turns those starts into adjoining ranges. For starts 0, 3, 4, 9 of 10 observations and 4 shards,
// the groups fall to shards 0, 1, 1, 3, and the ranges hold 3, 6, 0 and 1 observations.
std::vector<SplitRange> cut_ranges(
    const std::vector<int64_t>& starts, int64_t nobs, int count, const ds::RecordPlaces& places,
    const std::function<std::vector<std::string>(int64_t row)>& values) {
  std::vector<SplitRange> out(static_cast<size_t>(count));
  // Row nobs is one past the last record, and its offset is the end of the records; this closes
  // the last range.
  auto byte_at = [&](int64_t row) {
    return row >= nobs ? places.end : places.start[static_cast<size_t>(row)];
  };
  // An empty range at the end still needs a line number, since read_split refuses one below 1. It
  // takes the last record's line, or 2 when there are no records and line.back() would have
  // nothing to return.
  auto line_at = [&](int64_t row) {
    return row >= nobs ? (nobs > 0 ? places.line.back() : 2)
                       : places.line[static_cast<size_t>(row)];
  };
  // first[k]: the first observation of shard k's first group, nobs when
  // it has none.
  std::vector<int64_t> first(static_cast<size_t>(count), -1);
  std::vector<int64_t> groups(static_cast<size_t>(count), 0);
  for (int64_t s : starts) {
    const int k = shard_of_group(s, nobs, count);
    // Keeps the first start seen for a shard, so `starts` must be ascending. The mark for "none"
    // is -1 because 0 is a valid observation.
    if (first[k] < 0) first[k] = s;
    ++groups[k];
  }
  // A shard without groups holds the empty range where the next one starts.
  int64_t next = nobs;
  // Goes from the last shard to the first because a range ends where the following one begins. In
  // the example above, shard 2 has no group and takes b = 9 from shard 3, which gives it 9 - 9 = 0
  // observations.
  for (int k = count - 1; k >= 0; --k) {
    SplitRange& r = out[static_cast<size_t>(k)];
    const int64_t b = first[k] < 0 ? next : first[k];
    r.first_obs = b;
    r.observations = next - b;
    r.groups = groups[k];
    r.begin = byte_at(b);
    r.end = byte_at(next);
    r.first_line = line_at(b);
    // An empty range has no row to ask for: b may equal nobs, and next - 1 would belong to an
    // earlier shard.
    if (r.observations > 0) {
      r.first_by = values(b);
      r.last_by = values(next - 1);
    }
    next = b;
  }
  return out;
}

bool write_split(const fs::path& path, const SplitFile& s, std::string* why) {
  // Made absolute first, since a bare file name has an empty parent path and nothing could be
  // expressed relative to it.
  const fs::path base = fs::absolute(path).parent_path();
  nlohmann::ordered_json j;
  j["kind"] = kKind;
  j["version"] = kVersion;
  j["program"] = {{"file", out_path(s.program, base).string()},
                  {"size", s.program_size},
                  {"checksum", s.program_checksum}};
  j["shards"] = s.shards;
  j["steps"] = nlohmann::ordered_json::array();
  for (const auto& st : s.steps) {
    nlohmann::ordered_json e;
    e["step"] = st.step;
    e["data"] = st.display;
    e["file"] = out_path(st.input.sum.file, base).string();
    e["size"] = st.input.sum.size;
    e["checksum"] = st.input.sum.checksum;
    // Kept as a record only; same_file does not compare it.
    e["device"] = st.input.identity.device;
    e["inode"] = st.input.identity.inode;
    e["mtime_ns"] = st.input.identity.mtime_ns;
    e["delimiter"] = option_text(st.delimiter);
    e["decimal"] = option_text(st.decimal);
    e["by"] = st.by_names;
    e["by_columns"] = st.by_columns;
    e["observations"] = st.observations;
    e["groups"] = st.groups;
    e["columns"] = nlohmann::ordered_json::array();
    for (const auto& c : st.shapes)
      e["columns"].push_back({{"numeric", c.numeric},
                              {"length", c.length},
                              {"first_text", c.first_text},
                              {"first_text_line", c.first_text_line},
                              {"infinities", c.infinities}});
    e["ranges"] = nlohmann::ordered_json::array();
    for (size_t k = 0; k < st.ranges.size(); ++k) {
      const SplitRange& r = st.ranges[k];
      // The shard's index is written out so that read_split can check that the entries are still
      // in order.
      e["ranges"].push_back({{"shard", k},
                             {"begin", r.begin},
                             {"end", r.end},
                             {"first_line", r.first_line},
                             {"first_observation", r.first_obs},
                             {"observations", r.observations},
                             {"groups", r.groups},
                             {"first", r.first_by},
                             {"last", r.last_by}});
    }
    j["steps"].push_back(e);
  }
  // With the replace handler, text that is not valid UTF-8 does not make dump throw.
  return write_through_temporary(
      path, j.dump(1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n",
      "the split file", why);
}

bool read_split(const fs::path& path, SplitFile* s, std::string* why) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *why = "it cannot be read";
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  const fs::path base = fs::absolute(path).parent_path();
  *s = SplitFile{};
  // Missing fields, wrong types and the checks below all throw, and the handler turns them into
  // *why and false. *s may then be partly filled, so its contents count only when the result is
  // true.
  try {
    const nlohmann::json j = parse_bounded_json(text.str());
    // The object test has to come first, because value() throws on any other kind of JSON.
    if (!j.is_object() || j.value("kind", std::string()) != kKind ||
        j.value("version", 0) != kVersion) {
      *why = "it is not a split file of this version";
      return false;
    }
    const auto& prog = j.at("program");
    s->program = in_path(prog.at("file").get<std::string>(), base);
    s->program_size = prog.at("size").get<uint64_t>();
    s->program_checksum = prog.at("checksum").get<std::string>();
    s->shards = j.at("shards").get<int>();
    // Checked before the steps, which are each held to this count of ranges.
    if (s->shards < 1 || s->shards > kMaxShards) throw std::runtime_error("a bad shard count");
    for (const auto& e : j.at("steps")) {
      SplitStep st;
      st.step = e.at("step").get<int>();
      st.display = e.at("data").get<std::string>();
      st.input.sum.display = st.display;
      st.input.sum.file = in_path(e.at("file").get<std::string>(), base);
      st.input.sum.size = e.at("size").get<uint64_t>();
      st.input.sum.checksum = e.at("checksum").get<std::string>();
      st.input.identity.device = e.at("device").get<uint64_t>();
      st.input.identity.inode = e.at("inode").get<uint64_t>();
      st.input.identity.mtime_ns = e.at("mtime_ns").get<int64_t>();
      // The size is stored once in the file and serves both the checksum record and the identity
      // that same_file compares.
      st.input.identity.size = st.input.sum.size;
      st.delimiter = option_char(e.at("delimiter").get<std::string>());
      st.decimal = option_char(e.at("decimal").get<std::string>());
      st.by_names = e.at("by").get<std::vector<std::string>>();
      st.by_columns = e.at("by_columns").get<std::vector<int>>();
      st.observations = e.at("observations").get<int64_t>();
      st.groups = e.at("groups").get<int64_t>();
      for (const auto& c : e.at("columns"))
        st.shapes.push_back(ds::ColumnShape{c.at("numeric").get<bool>(), c.at("length").get<int>(),
                                            c.at("first_text").get<std::string>(),
                                            c.at("first_text_line").get<int64_t>(),
                                            c.at("infinities").get<int64_t>()});
      // These columns index `shapes`, so each must lie within it.
      for (int col : st.by_columns)
        if (col < 0 || col >= static_cast<int>(st.shapes.size()))
          throw std::runtime_error("a BY column outside the file's columns");
      // The ranges follow one another, in the order of the shards, over
      // the whole file's observations.
      int64_t next_obs = 0;
      // The first range sets the starting byte, as its begin is not compared with anything; from
      // the second on, each must begin where the one before ended.
      uint64_t next_byte = 0;
      for (const auto& r : e.at("ranges")) {
        SplitRange x;
        x.begin = r.at("begin").get<uint64_t>();
        x.end = r.at("end").get<uint64_t>();
        x.first_line = r.at("first_line").get<int64_t>();
        x.first_obs = r.at("first_observation").get<int64_t>();
        x.observations = r.at("observations").get<int64_t>();
        x.groups = r.at("groups").get<int64_t>();
        x.first_by = r.at("first").get<std::vector<std::string>>();
        x.last_by = r.at("last").get<std::vector<std::string>>();
        // Ranges of 3, 6, 0 and 1 observations must therefore start at observations 0, 3, 9 and 9.
        // A range with observations needs one first and one last value per BY column; an empty one
        // may have none.
        if (r.at("shard").get<size_t>() != st.ranges.size() || x.first_obs != next_obs ||
            x.observations < 0 || x.end < x.begin || (!st.ranges.empty() && x.begin != next_byte) ||
            x.first_line < 1 ||
            (x.observations > 0 && (x.first_by.size() != st.by_columns.size() ||
                                    x.last_by.size() != st.by_columns.size())))
          throw std::runtime_error("the ranges of step " + std::to_string(st.step) +
                                   " do not follow one another");
        next_obs = x.first_obs + x.observations;
        next_byte = x.end;
        st.ranges.push_back(std::move(x));
      }
      // The chain above shows only that there are no gaps; this shows that it has an entry for
      // each shard and reaches the last observation.
      if (static_cast<int>(st.ranges.size()) != s->shards || next_obs != st.observations)
        throw std::runtime_error("step " + std::to_string(st.step) +
                                 " does not have one range per shard over all its observations");
      s->steps.push_back(std::move(st));
    }
  } catch (const std::exception& e) {
    *why = std::string("it cannot be read: ") + e.what();
    return false;
  }
  return true;
}

}  // namespace vmh::shard
