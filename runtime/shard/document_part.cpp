// Output documents as JSON parts, and joining them.
#include "runtime/shard/document_part.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <tuple>

#include "runtime/core/host_core.h"
#include "runtime/shard/bounded_json.h"

namespace vmh::shard {

namespace {

using nlohmann::json;
using namespace vmh::ods;

// Turns a shard's report into lines of JSON and back: a head, one line for a BY group section, and
// a line describing the steps. read_document_part checks a whole file but keeps just the steps and
// where their sections start; read_sections parses the sections later, one at a time. In between,
// join_documents merges messages, notes and counts over the shards and leaves in each part the
// serial bases that read_sections adds. The writing and reading helpers come in pairs that share
// key names and array positions, so a change to one side needs the same change in the other.
constexpr const char* kKind = "velmarik document part";

// A value: null (none), a string (text), an integer, a number written with
// a point or an exponent (the shortest form that reads back to the same
// double), or {"n": bits} for a missing value, whose code the bits keep.
json value_json(const Value& v) {
  switch (v.kind) {
    case Value::Kind::None:
      return nullptr;
    case Value::Kind::Number:
      if (v.missing()) return json{{"n", v.bits()}};
      // The JSON type carries the kind: nlohmann::json writes the double 3 as 3.0 and the integer
      // 3 as 3, so value_from can tell a Number from an Integer when it reads them back.
      return v.number;
    case Value::Kind::Integer:
      return v.integer;
    case Value::Kind::Text:
      return v.text.str();
  }
  return nullptr;
}

// Inverse of value_json. Whatever is neither null, string nor number has to be an object with "n";
// for a boolean or an array at() throws, and the functions that read the file turn that into a
// failure with a reason.
Value value_from(const json& j) {
  if (j.is_null()) return Value{};
  if (j.is_string()) return Value::str(j.get<std::string>());
  if (j.is_number_float()) return Value::num(j.get<double>());
  if (j.is_number_integer()) return Value::integ(j.get<int64_t>());
  uint64_t b = j.at("n").get<uint64_t>();
  double d;
  // The bits are copied, not converted: a cast from the integer would give a double of that
  // magnitude and lose the missing value's code.
  std::memcpy(&d, &b, sizeof d);
  return Value::num(d);
}

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Packs three bytes into 24 bits and writes them as four 6-bit digits, with '=' where the last
// group has no byte. The bytes 01 02 give v = 0x010200, digits 0, 16 and 8, and so "AQI=". An
// empty input gives an empty string.
std::string base64(const std::string& bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    // The step through unsigned char matters where char is signed: a byte of 0x80 or more would
    // otherwise extend its sign over the upper bits of v.
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (i + 1 < bytes.size())
      v |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
    out += kBase64[(v >> 18) & 63];
    out += kBase64[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kBase64[(v >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kBase64[v & 63] : '=';
  }
  return out;
}

// Strict inverse of base64: the length must be a multiple of 4 and a character outside the
// alphabet throws, line breaks included. "AQI=" gives v = 0x010200 with pad 1, so the bytes 01 02
// come out and the third is dropped.
std::string from_base64(const std::string& text) {
  int value[256];
  std::fill(std::begin(value), std::end(value), -1);
  for (int k = 0; k < 64; ++k) value[static_cast<unsigned char>(kBase64[k])] = k;
  if (text.size() % 4 != 0) throw std::runtime_error("a table's numbers are cut short");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    uint32_t v = 0;
    int pad = 0;
    for (size_t k = 0; k < 4; ++k) {
      const char c = text[i + k];
      int d = value[static_cast<unsigned char>(c)];
      // Padding is accepted just in the last group and there in its third or fourth place. Once
      // pad is above 0 another digit is refused, so "AQ=I" throws while "AQ==" is one byte.
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        d = 0;
        ++pad;
      } else if (d < 0 || pad > 0) {
        throw std::runtime_error("a table's numbers are not base64");
      }
      v = v << 6 | static_cast<uint32_t>(d);
    }
    out += static_cast<char>(v >> 16);
    if (pad < 2) out += static_cast<char>((v >> 8) & 255);
    if (pad < 1) out += static_cast<char>(v & 255);
  }
  return out;
}

// Whether every row has a cell for every column and every cell is a number:
// such a table (the data of most graphs) keeps its cells as their bits, row
// after row, in base64, about half their size as JSON values and read back
// without parsing a number.
bool all_numbers(const Table& t) {
  for (const auto& r : t.rows) {
    // The packed form stores no row lengths, so a row that is shorter or longer than the column
    // list forces the "rows" form, which keeps each row as it is.
    if (r.size() != t.columns.size()) return false;
    for (const auto& v : r)
      if (v.kind != Value::Kind::Number) return false;
  }
  // A table without rows takes the "rows" form and is written with an empty array.
  return !t.rows.empty();
}

// Writes a table with its cells in one of two forms, and the key tells table_from which: "numbers"
// with "nrows" for packed bits, or "rows" for an array of values per row. Missing values are of
// kind Number too, so they may be packed; their bits keep the code.
json table_json(const Table& t) {
  json cols = json::array();
  // The columns are arrays without names: table_from picks the six fields by position, so their
  // order here is part of the format.
  for (const auto& c : t.columns)
    cols.push_back(
        json::array({c.name, c.label, c.column_template, c.type, c.char_length, c.hint}));
  json j = {{"ref", t.ref},          {"name", t.name},
            {"label", t.label},      {"template", t.template_path},
            {"note", t.note},        {"columns", std::move(cols)},
            {"ended", t.rows_ended}, {"graph_data", t.graph_data}};
  if (all_numbers(t)) {
    std::string bits;
    bits.reserve(t.rows.size() * t.columns.size() * 8);
    for (const auto& r : t.rows)
      for (const auto& v : r) {
        const uint64_t b = v.bits();
        // The lowest byte goes first whatever the byte order of the host, and table_from puts the
        // bytes together the same way. The double 1.0, bits 0x3ff0000000000000, becomes six zero
        // bytes, then f0 and 3f.
        for (int k = 0; k < 8; ++k) bits += static_cast<char>((b >> (8 * k)) & 255);
      }
    // The row count is written beside the bits because the length alone can't give it when the
    // table has no columns; table_from also checks the length against it.
    j["nrows"] = t.rows.size();
    j["numbers"] = base64(bits);
    return j;
  }
  json rows = json::array();
  for (const auto& r : t.rows) {
    json row = json::array();
    for (const auto& v : r) row.push_back(value_json(v));
    rows.push_back(std::move(row));
  }
  j["rows"] = std::move(rows);
  return j;
}

// Inverse of table_json. It makes a new Table on each call; it is node_from that lets a graph
// share the table object of an earlier node. A missing key or a value of the wrong type throws.
std::shared_ptr<Table> table_from(const json& j) {
  auto t = std::make_shared<Table>();
  t->ref = j.at("ref").get<uint64_t>();
  t->name = j.at("name").get<std::string>();
  t->label = j.at("label").get<std::string>();
  t->template_path = j.at("template").get<std::string>();
  t->note = j.at("note").get<std::string>();
  for (const auto& c : j.at("columns"))
    t->columns.push_back(Column{c.at(0).get<std::string>(), c.at(1).get<std::string>(),
                                c.at(2).get<std::string>(), c.at(3).get<int>(), c.at(4).get<int>(),
                                c.at(5).get<int>()});
  if (j.contains("numbers")) {
    const std::string bits = from_base64(j.at("numbers").get<std::string>());
    const size_t n = j.at("nrows").get<size_t>(), m = t->columns.size();
    // This check has to come before the loop below, which reads 8 bytes for a cell through a bare
    // pointer and has no bound of its own. With 3 rows and 2 columns the text must decode to 48
    // bytes.
    if (bits.size() != n * m * 8) throw std::runtime_error("a table's numbers are cut short");
    t->rows.expect(n);
    const char* at = bits.data();
    for (size_t i = 0; i < n; ++i)
      t->rows.add_row_made(m, false, [&](size_t) {
        uint64_t b = 0;
        for (int k = 0; k < 8; ++k)
          b |= static_cast<uint64_t>(static_cast<unsigned char>(at[k])) << (8 * k);
        at += 8;
        double d;
        std::memcpy(&d, &b, sizeof d);
        return Value::num(d);
      });
  } else {
    for (const auto& r : j.at("rows")) {
      std::vector<Value> row;
      for (const auto& v : r) row.push_back(value_from(v));
      t->rows.push_back(std::move(row));
    }
  }
  t->rows_ended = j.at("ended").get<bool>();
  t->graph_data = j.at("graph_data").get<bool>();
  return t;
}

// Each variable becomes a [name, value] pair in an array, which keeps the order of the list and
// lets a name occur twice; an object would do neither.
json dyn_json(const std::vector<DynVar>& vars) {
  json a = json::array();
  for (const auto& d : vars) a.push_back({d.name, value_json(d.value)});
  return a;
}

std::vector<DynVar> dyn_from(const json& j) {
  std::vector<DynVar> out;
  for (const auto& d : j) out.push_back(DynVar{d.at(0).get<std::string>(), value_from(d.at(1))});
  return out;
}

// The data references of the tables a section shows, as they are written:
// a graph names those instead of holding a copy.
using Shown = std::map<uint64_t, std::shared_ptr<Table>>;

// Writes a node and, for a group, its children depth first. `shown` collects the references of the
// tables written so far, so a graph can name a table only if that table comes before it in this
// walk. node_from walks in the same order and relies on this.
json node_json(const Node& n, std::set<uint64_t>* shown) {
  json j = {{"kind", static_cast<int>(n.kind)}};
  switch (n.kind) {
    case Node::Kind::Group: {
      j["name"] = n.name;
      j["label"] = n.label;
      j["type"] = n.group_type;
      json c = json::array();
      for (const auto& child : n.children) c.push_back(node_json(*child, shown));
      j["children"] = std::move(c);
      break;
    }
    case Node::Kind::Title:
      j["line"] = n.line;
      j["text"] = n.text;
      break;
    case Node::Kind::Table:
      j["table"] = n.table ? table_json(*n.table) : json(nullptr);
      // A reference of 0 is not recorded, so a graph that holds such a table writes it out in
      // full.
      if (n.table && n.table->ref != 0) shown->insert(n.table->ref);
      break;
    case Node::Kind::Factoid:
      // An absent factoid or graph is marked by leaving its key out, whereas an absent table is
      // written as null; node_from tests for each accordingly.
      if (n.factoid) {
        json items = json::array();
        for (const auto& [k, v] : n.factoid->items) items.push_back({k, value_json(v)});
        j["factoid"] = {{"name", n.factoid->name},
                        {"label", n.factoid->label},
                        {"template", n.factoid->template_path},
                        {"items", std::move(items)}};
      }
      break;
    case Node::Kind::Graph:
      if (n.graph) {
        const Graph& g = *n.graph;
        json data = json::array();
        // A slot is null (none), the reference of a table shown above, or
        // the table.
        for (const auto& t : g.data)
          data.push_back(!t                                    ? json(nullptr)
                         : t->ref != 0 && shown->count(t->ref) ? json(t->ref)
                                                               : table_json(*t));
        j["graph"] = {{"name", g.name},
                      {"label", g.label},
                      {"description", g.description},
                      {"template", g.template_path},
                      {"refs", g.data_refs},
                      {"data", std::move(data)},
                      {"dynamics", dyn_json(g.dynamics)},
                      {"nested", dyn_json(g.nested)},
                      {"file", g.file}};
      }
      break;
  }
  return j;
}

// Inverse of node_json, filling `n` in place. It recurses once for each level of groups, and a
// level costs two levels of JSON (the node and its "children" array), so the depth bound of
// parse_bounded_json also bounds this recursion. `shown` must be the same map for the whole
// section.
void node_from(const json& j, Node* n, Shown* shown) {
  n->kind = static_cast<Node::Kind>(j.at("kind").get<int>());
  switch (n->kind) {
    case Node::Kind::Group:
      n->name = j.at("name").get<std::string>();
      n->label = j.at("label").get<std::string>();
      n->group_type = j.at("type").get<std::string>();
      for (const auto& c : j.at("children")) {
        auto child = std::make_unique<Node>();
        node_from(c, child.get(), shown);
        n->children.push_back(std::move(child));
      }
      break;
    case Node::Kind::Title:
      n->line = j.at("line").get<int>();
      n->text = j.at("text").get<std::string>();
      break;
    case Node::Kind::Table:
      if (!j.at("table").is_null()) {
        n->table = table_from(j.at("table"));
        // Registered as soon as it is read, since a graph later in the section may name it by this
        // reference.
        if (n->table->ref != 0) (*shown)[n->table->ref] = n->table;
      }
      break;
    case Node::Kind::Factoid:
      if (j.contains("factoid")) {
        const json& f = j.at("factoid");
        auto fac = std::make_shared<Factoid>();
        fac->name = f.at("name").get<std::string>();
        fac->label = f.at("label").get<std::string>();
        fac->template_path = f.at("template").get<std::string>();
        for (const auto& it : f.at("items"))
          fac->items.emplace_back(it.at(0).get<std::string>(), value_from(it.at(1)));
        n->factoid = std::move(fac);
      }
      break;
    case Node::Kind::Graph:
      if (j.contains("graph")) {
        const json& g = j.at("graph");
        auto gr = std::make_shared<Graph>();
        gr->name = g.at("name").get<std::string>();
        gr->label = g.at("label").get<std::string>();
        gr->description = g.at("description").get<std::string>();
        gr->template_path = g.at("template").get<std::string>();
        gr->data_refs = g.at("refs").get<std::vector<uint64_t>>();
        for (const auto& t : g.at("data")) {
          if (t.is_null()) {
            gr->data.push_back(nullptr);
          } else if (t.is_number_unsigned()) {
            auto at = shown->find(t.get<uint64_t>());
            if (at == shown->end()) throw std::runtime_error("a graph names a table not shown");
            // The graph gets the same Table object as the node that shows it, not a copy. A table
            // read in full below is not added to `shown`, just as node_json does not add it.
            gr->data.push_back(at->second);
          } else {
            gr->data.push_back(table_from(t));
          }
        }
        gr->dynamics = dyn_from(g.at("dynamics"));
        gr->nested = dyn_from(g.at("nested"));
        // A graph without a "file" key is accepted and gets an empty name; the other keys are
        // required.
        gr->file = g.value("file", std::string());
        n->graph = std::move(gr);
      }
      break;
  }
}

json uses_json(const std::vector<RunInfo::DataSetUse>& list) {
  json a = json::array();
  for (const auto& d : list) a.push_back({d.name, d.file});
  return a;
}

std::vector<RunInfo::DataSetUse> uses_from(const json& j) {
  std::vector<RunInfo::DataSetUse> out;
  for (const auto& d : j)
    out.push_back(RunInfo::DataSetUse{d.at(0).get<std::string>(), d.at(1).get<std::string>()});
  return out;
}

// A message's origin: null (the step's own), "failed" (the summary of the
// failed groups) or [serial, repeat] (given in a BY group).
json origin_json(const MessageOrigin& o) {
  // The failed summary is tested first, so a message with both flags set is written as "failed"
  // and loses its serial and repeat.
  if (o.failed_summary) return "failed";
  if (!o.in_group) return nullptr;
  return json::array({o.serial, o.repeat});
}

// Inverse of origin_json, going by the JSON type: a string, whatever it says, means the failed
// summary, null leaves the defaults, and anything else is read as [serial, repeat].
MessageOrigin origin_from(const json& j) {
  MessageOrigin o;
  if (j.is_string()) {
    o.failed_summary = true;
  } else if (!j.is_null()) {
    o.in_group = true;
    o.serial = j.at(0).get<long long>();
    o.repeat = j.at(1).get<int>();
  }
  return o;
}

// Writes what a step recorded about its BY groups. Without a record it still writes every key,
// with empty arrays and zero counts, so that record_from can require them all.
json record_json(const StepRecord* r) {
  json origins = json::array(), messages = json::array(), named = json::array();
  if (!r)
    return {{"origins", origins},
            {"messages", messages},
            {"failed", 0},
            {"reached", 0},
            {"named", named}};
  for (const auto& o : r->origins) origins.push_back(origin_json(o));
  for (const auto& m : r->groups.messages)
    messages.push_back({m.group, m.number, m.text, m.shown, m.hidden, m.first_hidden});
  for (const auto& n : r->groups.failed_named) named.push_back(n);
  return {{"origins", std::move(origins)},
          {"messages", std::move(messages)},
          {"failed", r->groups.failed},
          {"reached", r->groups.reached},
          {"named", std::move(named)}};
}

// The step number is not part of the record's JSON; the caller passes the number of the step the
// record was found in.
StepRecord record_from(const json& j, int number) {
  StepRecord r;
  r.number = number;
  for (const auto& o : j.at("origins")) r.origins.push_back(origin_from(o));
  for (const auto& m : j.at("messages"))
    r.groups.messages.push_back(GroupMessage{
        m.at(0).get<int>(), m.at(1).get<int>(), m.at(2).get<std::string>(),
        m.at(3).get<std::vector<long long>>(), m.at(4).get<long long>(), m.at(5).get<long long>()});
  r.groups.failed = j.at("failed").get<long long>();
  r.groups.reached = j.at("reached").get<long long>();
  r.groups.failed_named = j.at("named").get<std::vector<std::string>>();
  return r;
}

// Messages a shard gave before the first of its BY groups, outside any group:
// those that repeat, one for one, what shard 0 gave there are the step's own
// (every shard gives them); the count of them in `part`.
size_t step_messages_repeated(const StepDoc& first, const StepDoc& part,
                              const std::vector<MessageOrigin>& origins) {
  // Counts a common run from the start and stops at the first difference: if shard 0 gave A, B and
  // this shard A, C, the result is 1 and C is kept as this shard's own. `origins` must have an
  // entry for each message of `part`, which read_document_part sees to.
  size_t n = 0;
  while (n < part.messages.size() && n < first.messages.size() &&
         part.messages[n].after_groups == 0 && first.messages[n].after_groups == 0 &&
         !origins[n].in_group && part.messages[n].line == first.messages[n].line)
    ++n;
  return n;
}

// The groups in which a message given in BY groups is shown over the whole
// step, and how many more gave it. Each shard shows it for the first
// kRepeatedGroupsShown of its own groups that gave it, so those of the whole
// step are among the ones the shards showed.
struct Repeat {
  std::vector<std::pair<size_t, long long>> shown;  // (shard, serial), first ones only
  long long total = 0;                              // groups that gave it
  // A serial below 0 means that no hidden group has been met yet.
  std::pair<size_t, long long> first_hidden{0, -1};
  size_t appeared = 0;  // order of first appearance
};

using RepeatKey = std::tuple<int, int>;  // a message number

// Goes through the shards in order, so the places for shown groups go to the lowest shards first.
// If the limit were 5, with shard 0 showing 3 groups and shard 1 showing 5 and hiding 2, shard 1's
// first two fill the list, its third becomes first_hidden, and the total is 10, which leaves 5
// hidden.
std::map<RepeatKey, Repeat> step_repeats(const std::vector<DocumentPart>& parts, size_t s) {
  std::map<RepeatKey, Repeat> out;
  for (size_t i = 0; i < parts.size(); ++i)
    for (const GroupMessage& m : parts[i].records[s].groups.messages) {
      auto [it, added] = out.try_emplace(RepeatKey{m.group, m.number});
      Repeat& r = it->second;
      if (added) r.appeared = out.size();
      for (long long serial : m.shown) {
        if (r.total < kRepeatedGroupsShown)
          r.shown.emplace_back(i, serial);
        else if (r.first_hidden.second < 0)
          r.first_hidden = {i, serial};
        ++r.total;
      }
      // Reached when the groups the shards showed filled the limit exactly: the first group that
      // this shard itself hid is then the first one hidden in the whole step.
      if (m.hidden > 0 && r.first_hidden.second < 0 && r.total >= kRepeatedGroupsShown)
        r.first_hidden = {i, m.first_hidden};
      r.total += m.hidden;
    }
  return out;
}

// The shard has to match as well as the serial, because both are taken before join_documents
// shifts the serials, and every shard counts its own groups.
bool shown_in_whole(const Repeat& r, size_t shard, long long serial) {
  for (const auto& g : r.shown)
    if (g.first == shard && g.second == serial) return true;
  return false;
}

// The repeated messages not shown for some groups of the whole step, summed
// over their texts by message number, in the order of their first hidden
// group.
std::vector<StepSummary::Hidden> hidden_counts(const std::map<RepeatKey, Repeat>& repeats) {
  struct Entry {
    std::pair<size_t, long long> first;
    size_t appeared;
    StepSummary::Hidden h;
  };
  std::vector<Entry> entries;
  for (const auto& [key, r] : repeats) {
    // The total counts shown and hidden groups alike, so what is not in the list is hidden; a
    // message whose groups are all shown adds no entry.
    const long long hidden = r.total - static_cast<long long>(r.shown.size());
    if (hidden <= 0) continue;
    // Named copies: a lambda may not capture a structured binding in every
    // compiler this builds with.
    const auto group = std::get<0>(key);
    const auto number = std::get<1>(key);
    auto e = std::find_if(entries.begin(), entries.end(), [&](const Entry& x) {
      return x.h.group == group && x.h.number == number;
    });
    if (e == entries.end()) {
      entries.push_back(Entry{r.first_hidden, r.appeared, {group, number, 0}});
      e = entries.end() - 1;
    } else if (std::tie(r.first_hidden, r.appeared) < std::tie(e->first, e->appeared)) {
      e->first = r.first_hidden;
      e->appeared = r.appeared;
    }
    e->h.count += hidden;
  }
  // Pairs compare by shard first, so group 9 of shard 0 comes before group 2 of shard 1. Where two
  // messages were first hidden in the same group, the one met first goes first.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return std::tie(a.first, a.appeared) < std::tie(b.first, b.appeared);
  });
  std::vector<StepSummary::Hidden> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back(e.h);
  return out;
}

}  // namespace

// read_document_part refuses a file whose kind or format differs from these, so the number here
// and the one tested there must change together.
std::string document_head() { return json{{"kind", kKind}, {"format", 2}}.dump() + "\n"; }

// Writes one section as the array ["g", step, serial, by line, root]. The set of shown tables
// starts empty for each section, so a line can be read without any other. `step` is the index of
// the step in the report, not its number.
std::string section_line(size_t step, const ByGroup& section) {
  std::set<uint64_t> shown;
  json j =
      json::array({"g", step, section.serial, section.by_line, node_json(section.root, &shown)});
  // An indent of -1 keeps the value on one line, and line breaks inside strings are escaped, so
  // reading line by line works. With `replace`, bytes that are not valid UTF-8 become a
  // replacement character; by default dump would throw on them.
  return j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

// Writes the line that describes the run and its steps. The sections themselves are not in it,
// just their count and last serial: the first lets the reader notice lost sections, the second
// lets join_documents number the groups without parsing one.
std::string steps_line(const Report& report, const std::vector<StepRecord>& records) {
  json steps = json::array();
  for (const auto& s : report.steps) {
    const StepRecord* record = nullptr;
    // Records are matched by step number, not by position. A step that has none is written with an
    // empty record.
    for (const auto& r : records)
      if (r.number == s->number) record = &r;
    // Stays -1 for a step without BY groups.
    int64_t last = -1;
    for (const auto& by : s->by_groups) last = std::max(last, by->serial);
    json messages = json::array();
    for (const auto& m : s->messages) messages.push_back({m.line, m.error, m.after_groups});
    json notes = json::array();
    for (const auto& n : s->notes)
      notes.push_back({n.serial, n.by_line, n.errors, n.warnings, n.at_end});
    steps.push_back({{"number", s->number},
                     {"procedure", s->procedure},
                     {"closed", s->closed},
                     {"messages", std::move(messages)},
                     {"notes", std::move(notes)},
                     {"record", record_json(record)},
                     {"sections", s->by_groups.size()},
                     {"last_serial", last}});
  }
  const RunInfo& i = report.info;
  json info = {{"program", i.program},      {"text", i.text},
               {"version", i.version},      {"started", i.started},
               {"read", uses_json(i.read)}, {"written", uses_json(i.written)}};
  json j = {{"info", std::move(info)}, {"steps", std::move(steps)}};
  return j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

namespace {

// The step index of a section's line ("[\"g\",STEP,..."), or -1 when the
// line is not a section's.
long long section_step(const std::string& line) {
  // The prefix is compared as text, so it depends on the compact form that section_line writes,
  // with no blanks. A line starting ["g",12, gives 12, and the line of the steps, which starts
  // with a brace, gives -1. This sorts the lines without parsing them.
  static constexpr std::string_view kOpen = "[\"g\",";
  if (line.compare(0, kOpen.size(), kOpen) != 0) return -1;
  long long step = 0;
  size_t at = kOpen.size();
  if (at >= line.size() || line[at] < '0' || line[at] > '9') return -1;
  for (; at < line.size() && line[at] >= '0' && line[at] <= '9'; ++at)
    step = step * 10 + (line[at] - '0');
  return at < line.size() && line[at] == ',' ? step : -1;
}

// Whether the JSON text of a line nests deeper than the parser is let to
// walk: the sections are checked so before the merge replaces anything, and
// parsed only when the report is written.
bool nested_too_deep(const std::string& line) {
  // Counts open brackets outside strings in one pass, without recursion or memory that grows with
  // the nesting. It does not check the syntax; the parser does that when the section is read.
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (in_string) {
      // The character after a backslash is skipped so that an escaped quote does not end the
      // string; brackets in the rest of the text would otherwise be counted.
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace

bool read_document_part(const std::filesystem::path& file, DocumentPart* part, std::string* why) {
  // What the part held before is dropped first, so one object can be used for several reads. After
  // a failure the report may be partly filled, while the spans stay empty because they are set
  // last.
  part->file = file;
  part->records.clear();
  part->spans.clear();
  part->serial_base.clear();
  Report* report = &part->report;
  report->steps.clear();
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    *why = "cannot be opened";
    return false;
  }
  try {
    std::string line;
    if (!std::getline(in, line) || parse_bounded_json(line).value("kind", std::string()) != kKind ||
        parse_bounded_json(line).value("format", 0) != 2) {
      *why = "not a document part";
      return false;
    }
    // Offsets count the bytes of each line plus its newline. They fit the file because it is
    // opened in binary mode, here and in read_sections.
    uint64_t offset = line.size() + 1;
    std::vector<SectionSpan> spans;
    std::string last;
    while (std::getline(in, line)) {
      // Taken before the line can be moved into `last` below, since the offset of the next line
      // needs it.
      const size_t length = line.size();
      const long long step = section_step(line);
      if (step >= 0) {
        if (nested_too_deep(line))
          throw std::runtime_error("values are nested more than " + std::to_string(kMaxJsonDepth) +
                                   " levels deep");
        if (spans.size() <= static_cast<size_t>(step)) spans.resize(static_cast<size_t>(step) + 1);
        SectionSpan& sp = spans[static_cast<size_t>(step)];
        // Just the first section's offset is kept. The sections of a step need not be adjacent, as
        // read_sections passes over the lines of other steps.
        if (sp.count++ == 0) sp.offset = offset;
      } else {
        // With several lines that are not sections, the last one wins.
        last = std::move(line);
      }
      offset += length + 1;
    }
    if (last.empty()) {
      *why = "it is cut short (no steps after its sections)";
      return false;
    }
    json j = parse_bounded_json(last);
    const json& info = j.at("info");
    report->info.program = info.at("program").get<std::string>();
    report->info.text = info.at("text").get<std::string>();
    report->info.version = info.at("version").get<std::string>();
    report->info.started = info.at("started").get<std::string>();
    report->info.read = uses_from(info.at("read"));
    report->info.written = uses_from(info.at("written"));
    // Makes room for steps that have no section, so that spans[s] exists for each step; it never
    // shrinks the list, which the check after the loop depends on.
    spans.resize(std::max(spans.size(), j.at("steps").size()));
    size_t s = 0;
    for (const auto& st : j.at("steps")) {
      auto step = std::make_unique<StepDoc>();
      step->number = st.at("number").get<int>();
      step->procedure = st.at("procedure").get<std::string>();
      step->closed = st.at("closed").get<bool>();
      for (const auto& m : st.at("messages"))
        step->messages.push_back(
            StepMessage{m.at(0).get<std::string>(), m.at(1).get<bool>(), m.at(2).get<size_t>()});
      for (const auto& n : st.at("notes"))
        step->notes.push_back(GroupNote{n.at(0).get<int64_t>(), n.at(1).get<std::string>(),
                                        n.at(2).get<int>(), n.at(3).get<int>(),
                                        n.at(4).get<bool>()});
      // Catches lost or surplus sections: the count found in the file must equal the one its step
      // was written with.
      if (spans[s].count != st.at("sections").get<size_t>()) {
        *why = "step " + std::to_string(step->number) + " has " + std::to_string(spans[s].count) +
               " BY group sections, not the " + std::to_string(st.at("sections").get<size_t>()) +
               " its end names";
        return false;
      }
      spans[s].last_serial = st.at("last_serial").get<int64_t>();
      StepRecord record = record_from(st.at("record"), step->number);
      // A message without a known origin is the step's own.
      record.origins.resize(step->messages.size());
      part->records.push_back(std::move(record));
      report->steps.push_back(std::move(step));
      ++s;
    }
    // More spans than steps means that a section named a step index beyond the last step.
    if (spans.size() != report->steps.size()) {
      *why = "it has sections of a step it does not describe";
      return false;
    }
    part->spans = std::move(spans);
  } catch (const std::exception& e) {
    *why = e.what();
    return false;
  }
  return true;
}

// Hands the sections of step `s` to `take` one at a time, so that the caller need not hold them
// all. If a later section can't be read it returns false, with the earlier ones already handed
// over. An exception from `take` is caught here too and reported against this file.
bool read_sections(const DocumentPart& part, size_t s,
                   const std::function<void(std::unique_ptr<ByGroup>)>& take, std::string* why) {
  const SectionSpan& span = part.spans.at(s);
  if (span.count == 0) return true;
  std::ifstream in(part.file, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(span.offset));
  // Until join_documents has run the list is empty, and the serials stay as the shard wrote them.
  const int64_t base = s < part.serial_base.size() ? part.serial_base[s] : 0;
  std::string line;
  try {
    // `k` goes up only for a section of this step, so the loop ends after the last of them and
    // reads no further. If the file runs out before that, the read fails.
    for (size_t k = 0; k < span.count;) {
      if (!std::getline(in, line)) {
        *why = "cannot read " + part.file.string();
        return false;
      }
      if (section_step(line) != static_cast<long long>(s)) continue;
      json j = parse_bounded_json(line);
      auto by = std::make_unique<ByGroup>();
      by->serial = j.at(2).get<int64_t>() + base;
      by->by_line = j.at(3).get<std::string>();
      Shown shown;
      node_from(j.at(4), &by->root, &shown);
      take(std::move(by));
      ++k;
    }
  } catch (const std::exception& e) {
    *why = part.file.string() + ": " + e.what();
    return false;
  }
  return true;
}

// Joins the reports step by step, without touching the sections on disk. It moves data out of
// `parts`, so it can run once on them; afterwards they still serve read_sections. With no parts it
// succeeds and leaves `whole` without steps.
bool join_documents(std::vector<DocumentPart>& parts, Report* whole,
                    std::vector<StepSummary>* summaries, std::string* why) {
  whole->steps.clear();
  summaries->clear();
  if (parts.empty()) return true;
  const auto& steps0 = parts[0].report.steps;
  // Every shard is compared with shard 0 before anything is moved, so a mismatch leaves the parts
  // as they were.
  for (size_t i = 1; i < parts.size(); ++i) {
    const auto& steps = parts[i].report.steps;
    if (steps.size() != steps0.size()) {
      *why = "shard " + std::to_string(i) + " ran " + std::to_string(steps.size()) +
             " steps, shard 0 ran " + std::to_string(steps0.size());
      return false;
    }
    for (size_t s = 0; s < steps0.size(); ++s)
      if (steps[s]->number != steps0[s]->number || steps[s]->procedure != steps0[s]->procedure) {
        *why = "shard " + std::to_string(i) + " ran other steps than shard 0";
        return false;
      }
  }
  // The header is shard 0's: every shard ran the same program on the same
  // inputs and names the targets, not its parts.
  whole->info = std::move(parts[0].report.info);
  for (size_t s = 0; s < steps0.size(); ++s) {
    const std::map<RepeatKey, Repeat> repeats = step_repeats(parts, s);
    StepSummary summary;
    summary.number = steps0[s]->number;
    summary.procedure = steps0[s]->procedure;
    summary.hidden = hidden_counts(repeats);
    // The step's own messages that shards 1 .. K-1 repeat, before any is moved.
    std::vector<size_t> own(parts.size(), 0);
    for (size_t i = 1; i < parts.size(); ++i)
      own[i] = step_messages_repeated(*parts[0].report.steps[s], *parts[i].report.steps[s],
                                      parts[i].records[s].origins);
    std::vector<StepMessage> messages;
    std::vector<GroupNote> notes;
    int64_t serial_base = 0;
    size_t groups = 0;  // sections of the shards before
    for (size_t i = 0; i < parts.size(); ++i) {
      StepDoc& part = *parts[i].report.steps[s];
      const StepRecord& record = parts[i].records[s];
      const StepGroupRecord& g = record.groups;
      summary.failed += g.failed;
      summary.reached += g.reached;
      summary.failed_named.insert(summary.failed_named.end(), g.failed_named.begin(),
                                  g.failed_named.end());
      // A shard's messages follow its groups, which follow those of the
      // shards before it.
      const size_t before = groups;
      for (size_t m = own[i]; m < part.messages.size(); ++m) {
        const MessageOrigin& o = record.origins[m];
        // A shard's summary covers just its own failed groups; one summary over all shards is
        // added after the loop.
        if (o.failed_summary) continue;
        // A message given in a group may be shown by its shard and still be beyond the limit for
        // the whole step; it is then dropped here and counted in summary.hidden. An origin whose
        // repeat is out of range is not looked up, and its message is kept.
        if (o.in_group && o.repeat >= 0 && static_cast<size_t>(o.repeat) < g.messages.size()) {
          const GroupMessage& gm = g.messages[static_cast<size_t>(o.repeat)];
          auto r = repeats.find(RepeatKey{gm.group, gm.number});
          if (r != repeats.end() && !shown_in_whole(r->second, i, o.serial)) continue;
        }
        StepMessage msg = std::move(part.messages[m]);
        // If the shards before had 7 sections and this message followed 2 of its own shard's, it
        // now follows 9.
        msg.after_groups += before;
        messages.push_back(std::move(msg));
      }
      // Serials count a shard's own groups: those of a later shard follow
      // those of the shards before it, so that a group's notes meet its
      // section as in one run.
      int64_t last = serial_base;
      const SectionSpan& span = parts[i].spans[s];
      if (span.count > 0) last = std::max(last, span.last_serial + serial_base);
      groups += span.count;
      // Stored for read_sections, which adds it to each serial; sections read before the join
      // would keep their shard's own numbers.
      if (parts[i].serial_base.size() <= s) parts[i].serial_base.resize(s + 1, 0);
      parts[i].serial_base[s] = serial_base;
      for (GroupNote& n : part.notes) {
        n.serial += serial_base;
        // A note can have a higher serial than the last section, so the notes count too when the
        // next base is found.
        last = std::max(last, n.serial);
        notes.push_back(std::move(n));
      }
      // If shard 0's last serial is 4, shard 1 starts at 5. A shard without sections or notes
      // still uses up one number, so serials go up from shard to shard but may have gaps.
      serial_base = last + 1;
    }
    if (summary.failed > 0) {
      Severity sev = Severity::Error;
      // Called for the severity alone, through the pointer; the result is not used, as the text
      // comes from failed_groups_text.
      catalog_text(kHostGroup, msg::kGroupsFailed, &sev);
      messages.push_back(StepMessage{
          std::string(sev == Severity::Error ? "ERROR " : "WARNING ") + std::to_string(kHostGroup) +
              "-" + std::to_string(msg::kGroupsFailed) + ": " +
              failed_groups_text(summary.failed, summary.reached, summary.failed_named),
          sev == Severity::Error, groups});
    }
    // Shard 0's step object becomes the joined step, which leaves a null pointer behind. steps0
    // refers to that same list, so steps0[s] must not be used after this.
    auto step = std::move(parts[0].report.steps[s]);
    step->messages = std::move(messages);
    step->by_groups.clear();
    step->notes = std::move(notes);
    whole->steps.push_back(std::move(step));
    // Steps that hid nothing and had no failed group get no summary, so `summaries` may be shorter
    // than the list of steps and has to be matched by number.
    if (!summary.hidden.empty() || summary.failed > 0) summaries->push_back(std::move(summary));
  }
  return true;
}

}  // namespace vmh::shard
