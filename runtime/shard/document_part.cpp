// Output documents as JSON parts, and joining them.
#include "runtime/shard/document_part.h"

#include <cstring>
#include <nlohmann/json.hpp>

namespace vmh::shard {

namespace {

using nlohmann::json;
using namespace vmh::ods;

constexpr const char* kKind = "velmarik document part";

// A value: null (none), a string (text), {"n": bits} or {"i": integer}.
json value_json(const Value& v) {
  switch (v.kind) {
    case Value::Kind::None:
      return nullptr;
    case Value::Kind::Number:
      return json{{"n", v.bits()}};
    case Value::Kind::Integer:
      return json{{"i", v.integer}};
    case Value::Kind::Text:
      return v.text;
  }
  return nullptr;
}

Value value_from(const json& j) {
  if (j.is_null()) return Value{};
  if (j.is_string()) return Value::str(j.get<std::string>());
  if (j.contains("i")) return Value::integ(j.at("i").get<int64_t>());
  uint64_t b = j.at("n").get<uint64_t>();
  double d;
  std::memcpy(&d, &b, sizeof d);
  return Value::num(d);
}

json table_json(const Table& t) {
  json cols = json::array();
  for (const auto& c : t.columns)
    cols.push_back({{"name", c.name},
                    {"label", c.label},
                    {"template", c.column_template},
                    {"type", c.type},
                    {"length", c.char_length},
                    {"hint", c.hint}});
  json rows = json::array();
  for (const auto& r : t.rows) {
    json row = json::array();
    for (const auto& v : r) row.push_back(value_json(v));
    rows.push_back(std::move(row));
  }
  return {{"ref", t.ref},
          {"name", t.name},
          {"label", t.label},
          {"template", t.template_path},
          {"note", t.note},
          {"columns", std::move(cols)},
          {"rows", std::move(rows)},
          {"ended", t.rows_ended},
          {"graph_data", t.graph_data}};
}

std::shared_ptr<Table> table_from(const json& j) {
  auto t = std::make_shared<Table>();
  t->ref = j.at("ref").get<uint64_t>();
  t->name = j.at("name").get<std::string>();
  t->label = j.at("label").get<std::string>();
  t->template_path = j.at("template").get<std::string>();
  t->note = j.at("note").get<std::string>();
  for (const auto& c : j.at("columns"))
    t->columns.push_back(Column{c.at("name").get<std::string>(), c.at("label").get<std::string>(),
                                c.at("template").get<std::string>(), c.at("type").get<int>(),
                                c.at("length").get<int>(), c.at("hint").get<int>()});
  for (const auto& r : j.at("rows")) {
    std::vector<Value> row;
    for (const auto& v : r) row.push_back(value_from(v));
    t->rows.push_back(std::move(row));
  }
  t->rows_ended = j.at("ended").get<bool>();
  t->graph_data = j.at("graph_data").get<bool>();
  return t;
}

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

json node_json(const Node& n) {
  json j = {{"kind", static_cast<int>(n.kind)}};
  switch (n.kind) {
    case Node::Kind::Group: {
      j["name"] = n.name;
      j["label"] = n.label;
      j["type"] = n.group_type;
      json c = json::array();
      for (const auto& child : n.children) c.push_back(node_json(*child));
      j["children"] = std::move(c);
      break;
    }
    case Node::Kind::Title:
      j["line"] = n.line;
      j["text"] = n.text;
      break;
    case Node::Kind::Table:
      j["table"] = n.table ? table_json(*n.table) : json(nullptr);
      break;
    case Node::Kind::Factoid:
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
        for (const auto& t : g.data) data.push_back(t ? table_json(*t) : json(nullptr));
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

void node_from(const json& j, Node* n) {
  n->kind = static_cast<Node::Kind>(j.at("kind").get<int>());
  switch (n->kind) {
    case Node::Kind::Group:
      n->name = j.at("name").get<std::string>();
      n->label = j.at("label").get<std::string>();
      n->group_type = j.at("type").get<std::string>();
      for (const auto& c : j.at("children")) {
        auto child = std::make_unique<Node>();
        node_from(c, child.get());
        n->children.push_back(std::move(child));
      }
      break;
    case Node::Kind::Title:
      n->line = j.at("line").get<int>();
      n->text = j.at("text").get<std::string>();
      break;
    case Node::Kind::Table:
      if (!j.at("table").is_null()) n->table = table_from(j.at("table"));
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
        for (const auto& t : g.at("data"))
          gr->data.push_back(t.is_null() ? nullptr : table_from(t));
        gr->dynamics = dyn_from(g.at("dynamics"));
        gr->nested = dyn_from(g.at("nested"));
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

// Messages a shard issued before the first of its BY groups: those that
// repeat, one for one, what shard 0 issued there are the step's own (every
// shard issues them); the count of them in `part`.
size_t step_messages_repeated(const StepDoc& first, const StepDoc& part) {
  size_t n = 0;
  while (n < part.messages.size() && n < first.messages.size() &&
         part.messages[n].after_groups == 0 && first.messages[n].after_groups == 0 &&
         part.messages[n].line == first.messages[n].line)
    ++n;
  return n;
}

}  // namespace

std::string document_to_json(const Report& report) {
  json steps = json::array();
  for (const auto& s : report.steps) {
    json groups = json::array();
    for (const auto& by : s->by_groups)
      groups.push_back(
          {{"serial", by->serial}, {"by", by->by_line}, {"root", node_json(by->root)}});
    json messages = json::array();
    for (const auto& m : s->messages) messages.push_back({m.line, m.error, m.after_groups});
    steps.push_back({{"number", s->number},
                     {"procedure", s->procedure},
                     {"closed", s->closed},
                     {"messages", std::move(messages)},
                     {"groups", std::move(groups)}});
  }
  const RunInfo& i = report.info;
  json info = {{"program", i.program},      {"text", i.text},
               {"version", i.version},      {"started", i.started},
               {"read", uses_json(i.read)}, {"written", uses_json(i.written)}};
  json j = {{"kind", kKind}, {"info", std::move(info)}, {"steps", std::move(steps)}};
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool document_from_json(const std::string& text, Report* report, std::string* why) {
  try {
    json j = json::parse(text);
    if (j.value("kind", std::string()) != kKind) {
      *why = "not a document part";
      return false;
    }
    report->steps.clear();
    const json& info = j.at("info");
    report->info.program = info.at("program").get<std::string>();
    report->info.text = info.at("text").get<std::string>();
    report->info.version = info.at("version").get<std::string>();
    report->info.started = info.at("started").get<std::string>();
    report->info.read = uses_from(info.at("read"));
    report->info.written = uses_from(info.at("written"));
    for (const auto& s : j.at("steps")) {
      auto step = std::make_unique<StepDoc>();
      step->number = s.at("number").get<int>();
      step->procedure = s.at("procedure").get<std::string>();
      step->closed = s.at("closed").get<bool>();
      for (const auto& m : s.at("messages"))
        step->messages.push_back(
            StepMessage{m.at(0).get<std::string>(), m.at(1).get<bool>(), m.at(2).get<size_t>()});
      for (const auto& g : s.at("groups")) {
        auto by = std::make_unique<ByGroup>();
        by->serial = g.at("serial").get<int64_t>();
        by->by_line = g.at("by").get<std::string>();
        node_from(g.at("root"), &by->root);
        step->by_groups.push_back(std::move(by));
      }
      report->steps.push_back(std::move(step));
    }
  } catch (const std::exception& e) {
    *why = e.what();
    return false;
  }
  return true;
}

bool join_documents(std::vector<Report>& parts, Report* whole, std::string* why) {
  whole->steps.clear();
  if (parts.empty()) return true;
  for (size_t i = 1; i < parts.size(); ++i) {
    if (parts[i].steps.size() != parts[0].steps.size()) {
      *why = "shard " + std::to_string(i) + " ran " + std::to_string(parts[i].steps.size()) +
             " steps, shard 0 ran " + std::to_string(parts[0].steps.size());
      return false;
    }
    for (size_t s = 0; s < parts[0].steps.size(); ++s)
      if (parts[i].steps[s]->number != parts[0].steps[s]->number ||
          parts[i].steps[s]->procedure != parts[0].steps[s]->procedure) {
        *why = "shard " + std::to_string(i) + " ran other steps than shard 0";
        return false;
      }
  }
  // The header is shard 0's: every shard ran the same program on the same
  // inputs and names the targets, not its parts.
  whole->info = std::move(parts[0].info);
  whole->steps = std::move(parts[0].steps);
  for (size_t i = 1; i < parts.size(); ++i)
    for (size_t s = 0; s < whole->steps.size(); ++s) {
      StepDoc& into = *whole->steps[s];
      StepDoc& part = *parts[i].steps[s];
      // A shard's messages follow its groups, which follow those of the
      // shards before it.
      const size_t before = into.by_groups.size();
      for (size_t m = step_messages_repeated(into, part); m < part.messages.size(); ++m) {
        StepMessage msg = std::move(part.messages[m]);
        msg.after_groups += before;
        into.messages.push_back(std::move(msg));
      }
      for (auto& by : part.by_groups) into.by_groups.push_back(std::move(by));
    }
  return true;
}

}  // namespace vmh::shard
