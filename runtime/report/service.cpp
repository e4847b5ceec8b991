// The output service: object classes, their numbered operations, string
// handles and the template store. Objects live until the end of the step; the
// document they fill lives for the whole run.
#include "runtime/report/service.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <unordered_map>
#include <vector>

#include "runtime/core/host_core.h"
#include "runtime/core/session.h"
#include "runtime/core/text.h"
#include "runtime/report/report.h"

namespace vmh::ods {

namespace {

enum class ObjKind { Root, Manager, Data, Factoid, Output, Group, Store };

struct OdsObj;

// What the module holds: a handle that stays valid until the step ends and
// leads to the object while the object is in use. A released group or
// factoid, a data object whose rows ended for good and a published output
// are done with: their object goes back to the pool (so a step of many BY
// groups keeps a few objects, not a few per group) and the handle leads
// nowhere, so any later operation on it is refused.
struct Handle : vm::Object {
  OdsObj* obj = nullptr;
};

// One object of the service; the kind says which of the fields below are in
// use.
struct OdsObj {
  Handle* handle = nullptr;
  ObjKind kind = ObjKind::Root;
  // Data objects: the columns, their bound cells, and the table being filled.
  std::string name;
  std::string label;
  std::vector<Column> columns;
  std::vector<const void*> cells;
  bool has_text = false;  // some column is a text column
  bool columns_ended = false;
  int lambda_values = 0;
  std::shared_ptr<Table> bound;
  // Factoid objects.
  std::shared_ptr<Factoid> factoid;
  bool delivered = false;
  // Output objects: the bound table that publishing places in the document.
  std::shared_ptr<Table> table;
  // Group objects.
  Node* node = nullptr;
  // Template store: whether its member is open.
  bool member_open = false;
};

// Things of one kind made during a step, in blocks of kBlock that never move
// (the module holds their addresses), all freed together when the step ends.
template <class T, size_t kBlock>
class StepSlab {
 public:
  T& make() {
    if (used_ == kBlock) {
      blocks_.push_back(std::make_unique<T[]>(kBlock));
      used_ = 0;
    }
    return blocks_.back()[used_++];
  }
  // Every block but the last is full.
  size_t size() const { return blocks_.empty() ? 0 : (blocks_.size() - 1) * kBlock + used_; }
  void clear() {
    blocks_.clear();
    used_ = kBlock;
  }

 private:
  std::vector<std::unique_ptr<T[]>> blocks_;
  size_t used_ = kBlock;  // of the last block
};

// The texts of a step's string handles, copied into blocks that never move.
class StepTexts {
 public:
  const char* keep(std::string_view s) {
    if (s.empty()) return "";
    if (room_ < s.size()) {
      const size_t cap = std::max(kBlock, s.size());
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(cap));
      at_ = blocks_.back().get();
      room_ = cap;
    }
    char* p = at_;
    std::memcpy(p, s.data(), s.size());
    at_ += s.size();
    room_ -= s.size();
    return p;
  }
  void clear() {
    blocks_.clear();
    at_ = nullptr;
    room_ = 0;
  }

 private:
  static constexpr size_t kBlock = size_t{64} << 10;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* at_ = nullptr;
  size_t room_ = 0;
};

// Objects of a step: those in use, and those done with, kept for reuse.
class ObjectPool {
 public:
  OdsObj* take() {
    if (spare_.empty()) {
      all_.push_back(std::make_unique<OdsObj>());
      return all_.back().get();
    }
    OdsObj* o = spare_.back();
    spare_.pop_back();
    return o;
  }
  // The object is emptied (its memory given back) and kept for reuse.
  void give_back(OdsObj* o) {
    *o = OdsObj{};
    spare_.push_back(o);
  }
  void clear() {
    all_.clear();
    spare_.clear();
  }

 private:
  std::vector<std::unique_ptr<OdsObj>> all_;
  std::vector<OdsObj*> spare_;
};

// Objects, string handles and data references of the current step.
struct StepObjects {
  StepSlab<Handle, 256> handles;
  ObjectPool objects;
  StepSlab<vm::HostString, 256> strings;
  StepTexts texts;
  // The string handle of each text made: the module gets the same handle
  // for the same text, so that the names and labels that every BY group
  // makes again are kept once.
  std::unordered_map<std::string_view, vm::HostString*> string_of;
  // The tables bound so far: data references are handed out in turn, the
  // table of reference refs_first + i is refs[i]. The document and the
  // outputs own the tables; a table the document dropped reads as none, and
  // the references at the front whose tables went are forgotten.
  std::deque<std::weak_ptr<Table>> refs;
  uint64_t refs_first = 0;
  // Rows of the last table of each data object name whose rows ended: the
  // next table of that name (the next BY group's, mostly) expects as many.
  std::unordered_map<std::string, size_t> rows_seen;
  // Where deliveries go: the BY group section and the open groups in it.
  StepDoc* step = nullptr;
  ByGroup* by = nullptr;
  std::vector<Node*> open;
};

StepObjects g_step;
uint64_t g_next_ref = 0;
CallObserver g_observer;

// A method that reports to the observer after the operation ran.
OdsObj* as_obj(vm::Object* o) { return o ? static_cast<Handle*>(o)->obj : nullptr; }

// A method that reports to the observer after the operation ran; refused on
// a handle whose object is done with.
template <int Op, vm::Method F>
uint32_t observed(vm::Object* self, int count, vm::Attr* attrs) {
  const uint32_t status = as_obj(self) ? F(self, count, attrs) : kBadCall;
  if (g_observer) g_observer(self, Op, false, count, attrs);
  return status;
}
#define VM_OBSERVED(op, fn) \
  { op, observed<op, fn> }

// ---- attribute reading ----------------------------------------------------

const vm::Attr* find_key(int count, const vm::Attr* attrs, uint16_t key) {
  if (!attrs) return nullptr;
  for (int i = 0; i < count; ++i)
    if (attrs[i].key() == key) return &attrs[i];
  return nullptr;
}

// The text of a type-20 or type-66 entry; "" for any other type.
std::string entry_text(const vm::Attr& a) {
  if (a.type() == vm::kAttrString) {
    const char* p = static_cast<const char*>(a.list_ptr());
    return p ? std::string(p, a.count()) : std::string();
  }
  if (a.type() == vm::kAttrHostString)
    return string_text(static_cast<const vm::HostString*>(a.ptr_value()));
  return {};
}

std::string text_of(int count, const vm::Attr* attrs, uint16_t key) {
  const vm::Attr* a = find_key(count, attrs, key);
  return a ? entry_text(*a) : std::string();
}

// The integer of a type-3, 4 or 13 entry.
bool int_of(int count, const vm::Attr* attrs, uint16_t key, int32_t* out) {
  const vm::Attr* a = find_key(count, attrs, key);
  if (!a) return false;
  switch (a->type()) {
    case vm::kAttrInt:
    case vm::kAttrObsInt:
      *out = a->int_value();
      return true;
    case vm::kAttrSmall:
      *out = a->small_value();
      return true;
    default:
      return false;
  }
}

void* ptr_of(int count, const vm::Attr* attrs, uint16_t key) {
  const vm::Attr* a = find_key(count, attrs, key);
  return a ? a->ptr_value() : nullptr;
}

// A value entry (key 287): a string handle (null: no value), an integer or a double.
Value entry_value(const vm::Attr& a) {
  switch (a.type()) {
    case vm::kAttrHostString: {
      auto* s = static_cast<const vm::HostString*>(a.ptr_value());
      return s ? Value::str(std::string(s->view())) : Value{};
    }
    case vm::kAttrString:
      return Value::str(entry_text(a));
    case vm::kAttrInt:
    case vm::kAttrObsInt:
      return Value::integ(a.int_value());
    case vm::kAttrSmall:
      return Value::integ(a.small_value());
    case vm::kAttrDouble:
      return Value::num(a.double_value());
    default:
      return {};
  }
}

bool same_text(const std::string& a, const char* b) { return equal_ignoring_case(a, b); }

std::string trimmed(const char* p, size_t n) {
  if (!p) return {};
  const char* nul = static_cast<const char*>(std::memchr(p, '\0', n));
  if (nul) n = static_cast<size_t>(nul - p);
  while (n > 0 && p[n - 1] == ' ') --n;
  return std::string(p, n);
}

// ---- document position ----------------------------------------------------

// The container that receives the next delivery. A new BY group section starts
// when the data set service has moved to another group, or a new step began.
// Without a BY group source, title line 1 (set once per BY group) starts it.
Node& container(bool title_one = false) {
  StepDoc& step = current_step();
  bool fresh = g_step.step != &step || !g_step.by;
  ByGroupInfo info;
  if (has_by_group_source()) {
    info = current_by_group();
    fresh = fresh || g_step.by->serial != info.serial;
  } else if (title_one && !fresh && !g_step.by->root.children.empty()) {
    fresh = true;
    info.serial = g_step.by->serial + 1;
  }
  if (fresh) {
    auto by = std::make_unique<ByGroup>();
    by->serial = info.serial;
    by->by_line = info.line;
    g_step.by = by.get();
    step.by_groups.push_back(std::move(by));
    g_step.step = &step;
    g_step.open.clear();
    sections_changed();
  }
  return g_step.open.empty() ? g_step.by->root : *g_step.open.back();
}

Node& append(std::unique_ptr<Node> node, bool title_one = false) {
  Node& parent = container(title_one);
  parent.children.push_back(std::move(node));
  return *parent.children.back();
}

// ---- classes --------------------------------------------------------------

struct ClassDef {
  vm::ObjectClass cls{};
  std::vector<vm::MethodEntry> entries;
  std::vector<const vm::MethodEntry*> buckets;
};

uint32_t generic_entry(vm::Object* self, int op, int count, vm::Attr* attrs);

const vm::ObjectClass* make_class(const vm::ObjectClass* parent,
                                  std::initializer_list<std::pair<int, vm::Method>> methods) {
  auto* d = new ClassDef;  // classes live for the whole run
  constexpr uint32_t kMask = 15;
  d->buckets.assign(kMask + 1, nullptr);
  d->entries.reserve(methods.size());
  for (const auto& m : methods) d->entries.push_back(vm::MethodEntry{m.first, m.second, nullptr});
  for (vm::MethodEntry& e : d->entries) {
    const vm::MethodEntry*& head = d->buckets[static_cast<uint32_t>(e.number) & kMask];
    e.next = head;
    head = &e;
  }
  d->cls.parent = parent;
  d->cls.mask = kMask;
  d->cls.buckets = d->buckets.data();
  d->cls.generic = generic_entry;
  return &d->cls;
}

OdsObj* new_object(ObjKind kind);
// The object is done with: its handle leads nowhere from now on.
void retire(OdsObj* o);

// 147: a manager, data or factoid object; the new handle goes to key 144.
uint32_t op_create(vm::Object*, int count, vm::Attr* attrs) {
  vm::Attr* out = const_cast<vm::Attr*>(find_key(count, attrs, vm::kKeyNewObject));
  std::string kind = text_of(count, attrs, vm::kKeyKind);
  if (!out) return kBadCall;
  OdsObj* obj = nullptr;
  if (same_text(kind, "manager")) {
    obj = new_object(ObjKind::Manager);
  } else if (same_text(kind, "data")) {
    obj = new_object(ObjKind::Data);
    obj->name = text_of(count, attrs, vm::kKeyName);
    obj->label = text_of(count, attrs, vm::kKeyLabel);
    int32_t n = 0;
    if (int_of(count, attrs, vm::kKeyLambdaCount, &n)) obj->lambda_values = n;
  } else if (same_text(kind, "factoid")) {
    obj = new_object(ObjKind::Factoid);
    obj->factoid = std::make_shared<Factoid>();
    obj->factoid->name = text_of(count, attrs, vm::kKeyName);
    obj->factoid->label = text_of(count, attrs, vm::kKeyLabel);
    obj->factoid->template_path = text_of(count, attrs, vm::kKeyTemplate);
  } else {
    out->set_ptr_value(nullptr);
    return kBadCall;
  }
  out->set_ptr_value(static_cast<vm::Object*>(obj->handle));
  return 0;
}

// 338: a column of a data object and its bound cell.
uint32_t op_add_column(vm::Object* self, int count, vm::Attr* attrs) {
  OdsObj* d = as_obj(self);
  Column c;
  c.name = text_of(count, attrs, vm::kKeyName);
  c.label = text_of(count, attrs, vm::kKeyLabel);
  c.column_template = text_of(count, attrs, vm::kKeyTemplate);
  int32_t v = 0;
  if (int_of(count, attrs, vm::kKeyDecimals, &v)) c.hint = v;
  auto* desc = static_cast<const vm::VariableDescriptor*>(ptr_of(count, attrs, vm::kKeyVariable));
  if (desc) {
    if (c.name.empty()) c.name = trimmed(desc->name, desc->name_len);
    if (c.label.empty())
      c.label = desc->label_len > 0 ? trimmed(desc->label, desc->label_len) : c.name;
    c.type = desc->type == vm::kCharacter ? kColText : kColNumber;
    c.char_length = desc->length;
  }
  if (int_of(count, attrs, vm::kKeyColumnType, &v)) c.type = v;
  if (int_of(count, attrs, vm::kKeyCharLength, &v)) c.char_length = v;
  if (c.type != kColInteger && c.type != kColText) c.type = kColNumber;
  if (c.char_length < 0) c.char_length = 0;
  d->has_text = d->has_text || c.type == kColText;
  d->columns.push_back(std::move(c));
  d->cells.push_back(ptr_of(count, attrs, vm::kKeyCell));
  return 0;
}

uint32_t op_end_columns(vm::Object* self, int, vm::Attr*) {
  as_obj(self)->columns_ended = true;
  return 0;
}

std::shared_ptr<Table> new_table(OdsObj* d, const std::string& template_path) {
  auto t = std::make_shared<Table>();
  t->name = d->name;
  t->label = d->label;
  t->template_path = template_path;
  t->columns = d->columns;
  if (auto it = g_step.rows_seen.find(d->name); it != g_step.rows_seen.end())
    t->rows.expect(it->second);
  return t;
}

// One cell of a row as the bound cell holds it now; no cell: no value.
Value cell_value(const Column& c, const void* cell) {
  Value v;
  if (!cell) return v;
  switch (c.type) {
    case kColInteger: {
      int32_t x;
      std::memcpy(&x, cell, sizeof x);
      v.kind = Value::Kind::Integer;
      v.integer = x;
      break;
    }
    case kColText:
      v.kind = Value::Kind::Text;
      v.text = trimmed(static_cast<const char*>(cell), c.char_length);
      break;
    default:
      v.kind = Value::Kind::Number;
      std::memcpy(&v.number, cell, sizeof v.number);
      break;
  }
  return v;
}

// 329: one row from the bound cells as they hold now.
uint32_t op_add_row(vm::Object* self, int, vm::Attr*) {
  OdsObj* d = as_obj(self);
  if (!d->bound) d->bound = new_table(d, {});  // rows before any binding stay unpublished
  // The cells are made in place: no row or cell is made on its own.
  d->bound->rows.add_row_made(d->columns.size(), d->has_text,
                              [d](size_t i) { return cell_value(d->columns[i], d->cells[i]); });
  return 0;
}

// 299 on a data object: the rows of the current binding are complete; with
// 300 = 1 the object stays bindable. 299 on a factoid: the list is delivered.
uint32_t op_end_rows(vm::Object* self, int count, vm::Attr* attrs) {
  OdsObj* o = as_obj(self);
  if (o->kind == ObjKind::Factoid) {
    if (!o->delivered) {
      auto node = std::make_unique<Node>();
      node->kind = Node::Kind::Factoid;
      node->factoid = o->factoid;
      append(std::move(node));
      o->delivered = true;
    }
    return 0;
  }
  int32_t keep = 0;
  int_of(count, attrs, vm::kKeyKeep, &keep);
  if (o->bound) {
    o->bound->rows_ended = true;
    g_step.rows_seen[o->name] = o->bound->rows.size();
  }
  o->bound.reset();
  if (keep != 1) retire(o);  // no more rows or bindings
  return 0;
}

// 164 on a factoid: one item (label 296, value 287).
uint32_t op_add_factoid(vm::Object* self, int count, vm::Attr* attrs) {
  OdsObj* f = as_obj(self);
  const vm::Attr* v = find_key(count, attrs, vm::kKeyValue);
  f->factoid->items.emplace_back(text_of(count, attrs, vm::kKeyLabel),
                                 v ? entry_value(*v) : Value{});
  return 0;
}

// 422: binds a data object to a template; the output handle goes to key 0
// and, with key 784, a data reference into the module's slot.
uint32_t op_bind_template(vm::Object*, int count, vm::Attr* attrs) {
  auto* data = static_cast<vm::Object*>(ptr_of(count, attrs, vm::kKeyDataObject));
  vm::Attr* out = const_cast<vm::Attr*>(find_key(count, attrs, vm::kKeyResult));
  OdsObj* d = as_obj(data);
  if (!d || d->kind != ObjKind::Data) return kBadCall;
  d->bound = new_table(d, text_of(count, attrs, vm::kKeyTemplate));
  while (!g_step.refs.empty() && g_step.refs.front().expired()) {
    g_step.refs.pop_front();
    ++g_step.refs_first;
  }
  if (g_step.refs.empty()) g_step.refs_first = g_next_ref + 1;
  g_step.refs.push_back(d->bound);
  d->bound->ref = ++g_next_ref;
  int32_t graph_data = 0;
  d->bound->graph_data = int_of(count, attrs, 2640, &graph_data) && graph_data == 1;
  const vm::Attr* slot = find_key(count, attrs, vm::kKeyRefSlot);
  if (slot && slot->type() == vm::kAttrRefSlot && slot->ptr_value()) {
    uint64_t ref = d->bound->ref;
    std::memcpy(slot->ptr_value(), &ref, sizeof ref);
  }
  OdsObj* output = new_object(ObjKind::Output);
  output->table = d->bound;
  if (out) out->set_ptr_value(static_cast<vm::Object*>(output->handle));
  return 0;
}

// 428: the output's table goes into the document, with its note (378).
uint32_t op_publish(vm::Object*, int count, vm::Attr* attrs) {
  OdsObj* output = as_obj(static_cast<vm::Object*>(ptr_of(count, attrs, vm::kKeyResult)));
  if (!output || output->kind != ObjKind::Output) return kBadCall;
  if (find_key(count, attrs, vm::kKeyNote))
    output->table->note = text_of(count, attrs, vm::kKeyNote);
  auto node = std::make_unique<Node>();
  node->kind = Node::Kind::Table;
  node->table = output->table;
  append(std::move(node));
  retire(output);  // the document holds the table now
  return 0;
}

// 300: a group nested in the innermost open group; released by the generic entry.
uint32_t op_open_group(vm::Object*, int count, vm::Attr* attrs) {
  vm::Attr* out = const_cast<vm::Attr*>(find_key(count, attrs, vm::kKeyNewObject));
  if (!out) return kBadCall;
  auto node = std::make_unique<Node>();
  node->kind = Node::Kind::Group;
  node->name = text_of(count, attrs, vm::kKeyName);
  node->label = text_of(count, attrs, vm::kKeyLabel);
  int32_t dependent = 0;
  if (int_of(count, attrs, vm::kKeyDependentGroup, &dependent) && dependent == 1)
    node->group_type = text_of(count, attrs, vm::kKeyGroupType);
  Node& placed = append(std::move(node));
  g_step.open.push_back(&placed);
  OdsObj* g = new_object(ObjKind::Group);
  g->node = &placed;
  out->set_ptr_value(static_cast<vm::Object*>(g->handle));
  return 0;
}

// 439: title line 440 with text 577.
uint32_t op_title(vm::Object*, int count, vm::Attr* attrs) {
  int32_t line = 0;
  if (!int_of(count, attrs, vm::kKeyTitleLine, &line) || line < 1 || line > 10) return kBadCall;
  auto node = std::make_unique<Node>();
  node->kind = Node::Kind::Title;
  node->line = line;
  node->text = text_of(count, attrs, vm::kKeyTitleText);
  append(std::move(node), line == 1);
  return 0;
}

// Pairs 311 (name) / 287 (value) of an attribute list, in order.
void read_dynamics(int count, const vm::Attr* attrs, std::vector<DynVar>* out) {
  out->reserve(out->size() +
               static_cast<size_t>(std::count_if(attrs, attrs + count, [](const vm::Attr& a) {
                 return a.key() == vm::kKeyDynamicName;
               })));
  for (int i = 0; i < count; ++i) {
    if (attrs[i].key() != vm::kKeyDynamicName) continue;
    DynVar v;
    v.name = entry_text(attrs[i]);
    if (i + 1 < count && attrs[i + 1].key() == vm::kKeyValue) {
      v.value = entry_value(attrs[i + 1]);
      ++i;
    }
    out->push_back(std::move(v));
  }
}

// 2826: a graph, its data references and dynamic variables, kept as delivered.
uint32_t op_graph(vm::Object*, int count, vm::Attr* attrs) {
  auto g = std::make_shared<Graph>();
  g->name = text_of(count, attrs, vm::kKeyName);
  g->label = text_of(count, attrs, vm::kKeyLabel);
  g->description = text_of(count, attrs, vm::kKeyDescription);
  g->template_path = text_of(count, attrs, vm::kKeyTemplate);
  if (const vm::Attr* r = find_key(count, attrs, vm::kKeyDataRefs);
      r && r->type() == vm::kAttrRefList) {
    const auto* slots = static_cast<const unsigned char*>(r->list_ptr());
    if (slots) {
      g->data_refs.reserve(static_cast<size_t>(r->count()));
      g->data.reserve(static_cast<size_t>(r->count()));
    }
    for (int i = 0; slots && i < r->count(); ++i) {
      uint64_t ref;
      std::memcpy(&ref, slots + 8 * i, sizeof ref);
      g->data_refs.push_back(ref);
      const uint64_t k = ref - g_step.refs_first;  // wraps for a reference before the step's
      g->data.push_back(ref != 0 && k < g_step.refs.size() ? g_step.refs[k].lock() : nullptr);
    }
  }
  read_dynamics(count, attrs, &g->dynamics);
  if (const vm::Attr* n = find_key(count, attrs, vm::kKeyNestedDynamics);
      n && n->type() == vm::kAttrNested)
    read_dynamics(n->count(), static_cast<const vm::Attr*>(n->list_ptr()), &g->nested);
  auto node = std::make_unique<Node>();
  node->kind = Node::Kind::Graph;
  node->graph = std::move(g);
  append(std::move(node));
  return 0;
}

// Template store: 2330 reports the member's status into key 0; 164 opens and
// 179 closes the member. Only the help library's statistics member exists.
bool store_member(int count, const vm::Attr* attrs) {
  return same_text(text_of(count, attrs, vm::kKeyStoreLibrary), "ZEBHELP") &&
         same_text(text_of(count, attrs, vm::kKeyStoreMember), "TMPLSTAT");
}

uint32_t op_store_status(vm::Object*, int count, vm::Attr* attrs) {
  vm::Attr* status = const_cast<vm::Attr*>(find_key(count, attrs, vm::kKeyResult));
  int32_t s = store_member(count, attrs) ? 0 : 1;
  if (status) status->put<int32_t>(8, s);
  return 0;
}

uint32_t op_store_open(vm::Object* self, int count, vm::Attr* attrs) {
  if (!store_member(count, attrs)) return static_cast<uint32_t>(-1);
  as_obj(self)->member_open = true;
  return 0;
}

uint32_t op_store_close(vm::Object* self, int count, vm::Attr* attrs) {
  OdsObj* s = as_obj(self);
  if (!store_member(count, attrs) || !s->member_open) return static_cast<uint32_t>(-1);
  s->member_open = false;
  return 0;
}

// Generic entry of every class: 2 answers attribute queries (1334, the
// graphics-enabled flag), 4 releases the object.
uint32_t generic_action(vm::Object* self, int op, int count, vm::Attr* attrs);

uint32_t generic_entry(vm::Object* self, int op, int count, vm::Attr* attrs) {
  const uint32_t status = generic_action(self, op, count, attrs);
  if (g_observer) g_observer(self, op, true, count, attrs);
  return status;
}

uint32_t generic_action(vm::Object* self, int op, int count, vm::Attr* attrs) {
  OdsObj* o = as_obj(self);
  if (op == vm::kOdsQuery) {
    for (int i = 0; attrs && i < count; ++i)
      if (attrs[i].key() == vm::kKeyGraphics) attrs[i].put<int32_t>(12, session().graphics ? 1 : 0);
    return 0;
  }
  if (op == vm::kOdsRelease) {
    // A second release, or the release of an object done with, does nothing.
    if (!o || o->kind == ObjKind::Root) return 0;
    if (o->kind == ObjKind::Group) {
      auto it = std::find(g_step.open.begin(), g_step.open.end(), o->node);
      if (it != g_step.open.end()) g_step.open.erase(it, g_step.open.end());
    }
    retire(o);
    return 0;
  }
  return vm::kNoMethod;
}

const vm::ObjectClass* base_class() {
  static const vm::ObjectClass* c = make_class(nullptr, {});
  return c;
}

const vm::ObjectClass* class_of(ObjKind kind) {
  static const vm::ObjectClass* root =
      make_class(base_class(), {VM_OBSERVED(vm::kOdsCreate, op_create)});
  static const vm::ObjectClass* manager = make_class(
      base_class(),
      {VM_OBSERVED(vm::kOdsCreate, op_create), VM_OBSERVED(vm::kOdsBindTemplate, op_bind_template),
       VM_OBSERVED(vm::kOdsPublish, op_publish), VM_OBSERVED(vm::kOdsOpenGroup, op_open_group),
       VM_OBSERVED(vm::kOdsTitle, op_title), VM_OBSERVED(vm::kOdsGraph, op_graph)});
  static const vm::ObjectClass* rows = make_class(
      base_class(), {VM_OBSERVED(vm::kOdsEndRows, op_end_rows)});  // shared by data and factoids
  static const vm::ObjectClass* data =
      make_class(rows, {VM_OBSERVED(vm::kOdsAddColumn, op_add_column),
                        VM_OBSERVED(vm::kOdsEndColumns, op_end_columns),
                        VM_OBSERVED(vm::kOdsAddRow, op_add_row)});
  static const vm::ObjectClass* factoid =
      make_class(rows, {VM_OBSERVED(vm::kOdsAddFactoid, op_add_factoid)});
  static const vm::ObjectClass* store =
      make_class(base_class(), {VM_OBSERVED(vm::kOdsStoreStatus, op_store_status),
                                VM_OBSERVED(vm::kOdsStoreOpen, op_store_open),
                                VM_OBSERVED(vm::kOdsStoreClose, op_store_close)});
  switch (kind) {
    case ObjKind::Root:
      return root;
    case ObjKind::Manager:
      return manager;
    case ObjKind::Data:
      return data;
    case ObjKind::Factoid:
      return factoid;
    case ObjKind::Store:
      return store;
    case ObjKind::Output:
    case ObjKind::Group:
      return base_class();
  }
  return base_class();
}

OdsObj* new_object(ObjKind kind) {
  const vm::ObjectClass* cls = class_of(kind);
  OdsObj* o = g_step.objects.take();
  Handle& h = g_step.handles.make();
  h.cls = cls;
  h.obj = o;
  o->handle = &h;
  o->kind = kind;
  return o;
}

void retire(OdsObj* o) {
  o->handle->obj = nullptr;
  g_step.objects.give_back(o);
}

// ---- string handles -------------------------------------------------------

vm::HostString* new_string(std::string_view text) {
  if (auto it = g_step.string_of.find(text); it != g_step.string_of.end()) return it->second;
  const char* kept = g_step.texts.keep(text);
  vm::HostString& s = g_step.strings.make();
  s.data = kept;
  s.size = text.size();
  g_step.string_of.emplace(s.view(), &s);
  return &s;
}

// The message text with "%%" read as "%", the way a formatted message shows it.
std::string plain_message(int group, int number) {
  const std::string* t = catalog_text(group, number);
  if (!t) return "????";
  std::string out;
  for (size_t i = 0; i < t->size(); ++i) {
    out += (*t)[i];
    if ((*t)[i] == '%' && i + 1 < t->size() && (*t)[i + 1] == '%') ++i;
  }
  return out;
}

vm::HostString* string_make(const char* text, int length) {
  if (!text) return new_string({});
  size_t n = length < 0 ? std::strlen(text) : static_cast<size_t>(length);
  return new_string(std::string_view(text, n));
}

vm::HostString* message_string(int group, int number) {
  return new_string(plain_message(group, number));
}

vm::HostString* message_format(int group, int number, int nargs, const vm::MsgArg* args) {
  const std::string* text = catalog_text(group, number);
  if (!text) return new_string("????");
  std::vector<vm::MsgArg> a;
  if (args && nargs > 0) a.assign(args, args + nargs);
  return new_string(format_args(*text, a));
}

// printf-like formatting of the module's name formats. A "%*s" or "%.*s" takes
// a counted text (length, then pointer; the text need not end with a NUL);
// "%s" takes a NUL-terminated text; the numeric conversions are printf's.
vm::HostString* string_format(const char* fmt, int fmt_length, ...) {
  std::string f =
      fmt ? std::string(fmt, fmt_length < 0 ? std::strlen(fmt) : static_cast<size_t>(fmt_length))
          : std::string();
  std::string out;
  va_list ap;
  va_start(ap, fmt_length);
  size_t i = 0;
  while (i < f.size()) {
    if (f[i] != '%') {
      out += f[i++];
      continue;
    }
    if (i + 1 < f.size() && f[i + 1] == '%') {
      out += '%';
      i += 2;
      continue;
    }
    const size_t start = i;
    const PrintfDirective d = scan_directive(f, start);
    i = d.end;
    if (d.conv == '\0') {
      out.append(f, start);
      break;
    }
    const bool star = d.star_width || d.star_precision;
    if (d.conv == 's' && star) {
      int n = va_arg(ap, int);
      const char* p = va_arg(ap, const char*);
      if (p && n > 0) {
        const char* nul = static_cast<const char*>(std::memchr(p, '\0', n));
        out.append(p, nul ? static_cast<size_t>(nul - p) : static_cast<size_t>(n));
      }
      continue;
    }
    std::string directive = d.head;
    if (star) directive += std::to_string(va_arg(ap, int));  // a "*" width of a number
    switch (d.conv) {
      case 's': {
        const char* p = va_arg(ap, const char*);
        append_printed(out, directive + 's', p ? p : "");
        break;
      }
      case 'c':
        out += static_cast<char>(va_arg(ap, int));
        break;
      case 'd':
      case 'i':
      case 'u':
      case 'x':
      case 'X': {
        const std::string& m = d.length;
        bool wide =
            m.find('l') != std::string::npos || m == "z" || m == "j" || m == "t" || m == "q";
        long long v = wide ? va_arg(ap, long long) : va_arg(ap, int);
        append_printed(out, directive + "ll" + d.conv, v);
        break;
      }
      case 'f':
      case 'g':
      case 'G':
      case 'e':
      case 'E':
        append_printed(out, directive + d.conv, va_arg(ap, double));
        break;
      default:  // not formatted here: shown as written
        out.append(f, start, i - start);
        break;
    }
  }
  va_end(ap);
  return new_string(out);
}

vm::Object* template_store_get(int) {
  return static_cast<vm::Object*>(new_object(ObjKind::Store)->handle);
}

OdsObj g_root;
Handle g_root_handle;

vm::Object* manager_get(vm::Object** root, int) {
  g_root.kind = ObjKind::Root;
  g_root.handle = &g_root_handle;
  g_root_handle.cls = class_of(ObjKind::Root);
  g_root_handle.obj = &g_root;
  if (root) *root = &g_root_handle;
  return &g_root_handle;
}

}  // namespace

std::string string_text(const vm::HostString* s) {
  return s ? std::string(s->view()) : std::string();
}

void release_step_objects() {
  g_step.handles.clear();
  g_step.objects.clear();
  g_step.string_of.clear();
  g_step.strings.clear();
  g_step.texts.clear();
  std::deque<std::weak_ptr<Table>>().swap(g_step.refs);
  g_step.rows_seen.clear();
  g_step.open.clear();
  g_step.by = nullptr;
  g_step.step = nullptr;
}

void report_clear() {
  // The position points into the document: forget it with the document.
  g_step.open.clear();
  g_step.by = nullptr;
  g_step.step = nullptr;
  report().steps.clear();
}

size_t live_objects() { return g_step.handles.size() + g_step.strings.size(); }

void set_call_observer(CallObserver observer) { g_observer = std::move(observer); }

}  // namespace vmh::ods

namespace vmh {

const vm::OdsStringFamily* ods_string_family() {
  ods_install_hooks();
  static const vm::OdsStringFamily f{ods::string_make, ods::message_string, ods::message_format,
                                     ods::string_format, ods::template_store_get};
  return &f;
}

const vm::OdsFamily* ods_family() {
  ods_install_hooks();
  static const vm::OdsFamily f{ods::manager_get};
  return &f;
}

}  // namespace vmh
