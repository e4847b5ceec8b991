// A recording host for output tests: keeps every object operation the module
// sends to the output service, in order, with its attributes decoded (string
// handles as their text, data-reference lists as the slot values, nested
// lists as entries). Install one for the duration of a test.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "runtime/report/service.h"

namespace vmtest {

struct Entry {
  uint16_t key = 0;
  uint16_t type = 0;
  bool none = false;  // a type-66 entry with a null handle: no value
  int64_t integer = 0;
  double number = 0.0;
  std::string text;
  const void* ptr = nullptr;
  std::vector<uint64_t> refs;  // type 27
  std::vector<Entry> nested;   // type 28
};

struct Call {
  const vm::Object* target = nullptr;
  int op = 0;
  bool generic = false;
  std::vector<Entry> attrs;

  const Entry* find(uint16_t key) const {
    for (const Entry& e : attrs)
      if (e.key == key) return &e;
    return nullptr;
  }
  std::string text(uint16_t key) const {
    const Entry* e = find(key);
    return e ? e->text : std::string();
  }
  std::vector<uint16_t> keys() const {
    std::vector<uint16_t> k;
    for (const Entry& e : attrs) k.push_back(e.key);
    return k;
  }
};

// Dynamic variables (311 name, 287 value) of a list, in order.
inline std::vector<std::pair<std::string, Entry>> pairs_of(const std::vector<Entry>& list) {
  std::vector<std::pair<std::string, Entry>> out;
  for (size_t i = 0; i + 1 < list.size(); ++i)
    if (list[i].key == 311 && list[i + 1].key == 287) {
      out.emplace_back(list[i].text, list[i + 1]);
      ++i;
    }
  return out;
}

class Recorder {
 public:
  Recorder() {
    vmh::ods::set_call_observer(
        [this](const vm::Object* target, int op, bool generic, int count, const vm::Attr* attrs) {
          Call c;
          c.target = target;
          c.op = op;
          c.generic = generic;
          for (int i = 0; attrs && i < count; ++i) c.attrs.push_back(decode(attrs[i]));
          calls.push_back(std::move(c));
        });
  }
  ~Recorder() { vmh::ods::set_call_observer(nullptr); }
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // The graph calls (2826), optionally only those with one name.
  std::vector<const Call*> graphs(const std::string& name = "") const {
    std::vector<const Call*> out;
    for (const Call& c : calls)
      if (!c.generic && c.op == 2826 && (name.empty() || c.text(138) == name)) out.push_back(&c);
    return out;
  }
  // Names of the groups opened (300) and the graphs (2826), in order, with
  // "/" for every release of a group: the nesting as the module built it.
  std::string outline() const {
    std::string s;
    std::vector<const vm::Object*> groups;
    for (const Call& c : calls) {
      if (!c.generic && c.op == 300) {
        const Entry* h = c.find(144);
        groups.push_back(h ? static_cast<const vm::Object*>(h->ptr) : nullptr);
        s += "[" + c.text(138) + " ";
      } else if (!c.generic && c.op == 2826) {
        s += c.text(138) + " ";
      } else if (c.generic && c.op == 4) {
        for (const vm::Object* g : groups)
          if (g == c.target) s += "] ";
      }
    }
    return s;
  }

  std::vector<Call> calls;

 private:
  static Entry decode(const vm::Attr& a) {
    Entry e;
    e.key = a.key();
    e.type = a.type();
    switch (e.type) {
      case vm::kAttrInt:
      case vm::kAttrObsInt:
        e.integer = a.int_value();
        break;
      case vm::kAttrSmall:
        e.integer = a.small_value();
        break;
      case vm::kAttrDouble:
        e.number = a.double_value();
        break;
      case vm::kAttrString: {
        const char* p = static_cast<const char*>(a.list_ptr());
        e.text = p ? std::string(p, a.count()) : std::string();
        break;
      }
      case vm::kAttrHostString: {
        auto* s = static_cast<const vm::HostString*>(a.ptr_value());
        e.none = s == nullptr;
        e.text = vmh::ods::string_text(s);
        break;
      }
      case vm::kAttrRefList: {
        const auto* slots = static_cast<const unsigned char*>(a.list_ptr());
        for (int i = 0; slots && i < a.count(); ++i) {
          uint64_t r;
          std::memcpy(&r, slots + 8 * i, sizeof r);
          e.refs.push_back(r);
        }
        break;
      }
      case vm::kAttrNested: {
        const auto* list = static_cast<const vm::Attr*>(a.list_ptr());
        for (int i = 0; list && i < a.count(); ++i) e.nested.push_back(decode(list[i]));
        break;
      }
      default:
        e.ptr = a.ptr_value();
        break;
    }
    return e;
  }
};

}  // namespace vmtest
