// The 24-byte attribute entry of the object protocol and the numbered-method
// lookup through a class hash table and its parent chain.
#pragma once
#include <cstdint>
#include <cstring>

#include "host/types.h"

namespace vm {

// Value types of an attribute entry.
enum AttrType : uint16_t {
  kAttrInt = 3,
  kAttrObsInt = 4,
  kAttrDouble = 5,
  kAttrDescriptor = 7,
  kAttrObject = 12,
  kAttrSmall = 13,
  kAttrCell = 17,
  kAttrString = 20,
  kAttrRefList = 27,
  kAttrNested = 28,
  kAttrHostString = 66,
  kAttrRefSlot = 67,
};

// Layout: key at 0, type at 2, value at 8 (types 3, 4, 5, 7, 12, 17, 66, 67),
// length or count at 10 and pointer at 16 (types 20, 27, 28), small integer at
// 12 (type 13).
struct Attr {
  uint8_t raw[24];

  uint16_t key() const { return get<uint16_t>(0); }
  uint16_t type() const { return get<uint16_t>(2); }
  int32_t int_value() const { return get<int32_t>(8); }
  double double_value() const { return get<double>(8); }
  void* ptr_value() const { return get<void*>(8); }
  int32_t small_value() const { return get<int32_t>(12); }
  uint16_t count() const { return get<uint16_t>(10); }
  void* list_ptr() const { return get<void*>(16); }
  void set_ptr_value(void* p) { put(8, p); }  // host writes result handles here

  template <class T>
  T get(int off) const {
    T v;
    std::memcpy(&v, raw + off, sizeof v);
    return v;
  }
  template <class T>
  void put(int off, T v) {
    std::memcpy(raw + off, &v, sizeof v);
  }

  static Attr head(uint16_t key, uint16_t type) {
    Attr a{};
    a.put<uint16_t>(0, key);
    a.put<uint16_t>(2, type);
    return a;
  }
  static Attr i32(uint16_t key, int32_t v, uint16_t type = kAttrInt) {
    Attr a = head(key, type);
    a.put<int32_t>(8, v);
    return a;
  }
  static Attr f64(uint16_t key, double v) {
    Attr a = head(key, kAttrDouble);
    a.put<double>(8, v);
    return a;
  }
  static Attr small(uint16_t key, int32_t v) {
    Attr a = head(key, kAttrSmall);
    a.put<int32_t>(12, v);
    return a;
  }
  static Attr ptr(uint16_t key, uint16_t type, const void* p) {
    Attr a = head(key, type);
    a.put<const void*>(8, p);
    return a;
  }
  static Attr object_out(uint16_t key) { return ptr(key, kAttrObject, nullptr); }
  static Attr str(uint16_t key, const char* text, uint16_t len) {
    return list(key, kAttrString, len, text);
  }
  static Attr list(uint16_t key, uint16_t type, uint16_t n, const void* p) {
    Attr a = head(key, type);
    a.put<uint16_t>(10, n);
    a.put<const void*>(16, p);
    return a;
  }
  static Attr hstr(uint16_t key, HostString* s) { return ptr(key, kAttrHostString, s); }
};
static_assert(sizeof(Attr) == 24);

constexpr uint32_t kNoMethod = 0x80008001u;

using Method = uint32_t (*)(Object* self, int count, Attr* attrs);
using GenericEntry = uint32_t (*)(Object* self, int op, int count, Attr* attrs);

struct MethodEntry {
  int32_t number;
  Method fn;
  const MethodEntry* next;  // next entry of the same bucket
};

struct ObjectClass {
  const ObjectClass* parent;
  uint32_t mask;  // bucket = number AND mask
  const MethodEntry* const* buckets;
  GenericEntry generic;  // class-level entry (attribute queries, release)
};

struct Object {
  const ObjectClass* cls;
};

// Sends method `number` to `obj`: looks it up in the object's class, then in
// each parent class in turn.
inline uint32_t obj_call(Object* obj, int number, int count, Attr* attrs) {
  if (!obj) return kNoMethod;
  for (const ObjectClass* c = obj->cls; c; c = c->parent) {
    if (!c->buckets) continue;
    for (const MethodEntry* e = c->buckets[static_cast<uint32_t>(number) & c->mask]; e; e = e->next)
      if (e->number == number) return e->fn(obj, count, attrs);
  }
  return kNoMethod;
}

inline uint32_t obj_generic(Object* obj, int op, int count, Attr* attrs) {
  if (!obj || !obj->cls || !obj->cls->generic) return kNoMethod;
  return obj->cls->generic(obj, op, count, attrs);
}

}  // namespace vm
