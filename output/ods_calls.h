// The output object protocol as the module sends it: numbered operations on
// the output manager and its objects (host/ods_protocol.h), each with a list of
// 24-byte attributes. Statuses are not examined; a failing operation does not
// stop the step.
#pragma once
#include <cstdint>

#include "host/host.h"
#include "host/ods_protocol.h"

namespace vm {

inline void ods_release(Object* obj) { obj_generic(obj, kOdsRelease, 0, nullptr); }

// A string handle of a literal text.
inline HostString* ods_literal(const char* text) { return ods_string_make(text, -1); }
// A string handle of a variable's name (blank-padded, counted).
inline HostString* ods_var_name(const VariableDescriptor& v) {
  return ods_string_make(v.name, v.name_len);
}

// ods_create: 143 "ods", 146 kind, 144 result, then `extra` entries. Returns
// the new object (null when the host made none).
inline Object* ods_create(Object* target, const char* kind, int kind_len, int n_extra,
                          const Attr* extra) {
  Attr a[12];
  int n = 0;
  a[n++] = Attr::str(kKeyService, "ods", 3);
  a[n++] = Attr::str(kKeyKind, kind, static_cast<uint16_t>(kind_len));
  a[n++] = Attr::object_out(kKeyNewObject);
  for (int i = 0; i < n_extra && n < 12; ++i) a[n++] = extra[i];
  obj_call(target, kOdsCreate, n, a);
  return static_cast<Object*>(a[2].ptr_value());
}

inline void ods_end_columns(Object* data) { obj_call(data, kOdsEndColumns, 0, nullptr); }
inline void ods_add_row(Object* data) { obj_call(data, kOdsAddRow, 0, nullptr); }

// ods_end_rows; `keep` adds 300 = 1 (the object is kept for reuse).
inline void ods_end_rows(Object* obj, bool keep) {
  Attr a = Attr::i32(kKeyKeep, 1);
  obj_call(obj, kOdsEndRows, keep ? 1 : 0, keep ? &a : nullptr);
}

// ods_add_factoid: 296 the item's label, 287 its integer value.
inline void ods_add_factoid(Object* factoid, HostString* label, int32_t value) {
  Attr a[2] = {Attr::hstr(kKeyLabel, label), Attr::i32(kKeyValue, value)};
  obj_call(factoid, kOdsAddFactoid, 2, a);
}

// ods_bind_template: 0 result, 504 data object, [2640 = 1], 339 template path,
// [784 data-reference slot]. Returns the output.
inline Object* ods_bind_template(Object* manager, Object* data, const char* path, bool flag2640,
                                 void* ref_slot) {
  Attr a[5];
  int n = 0;
  a[n++] = Attr::object_out(kKeyResult);
  a[n++] = Attr::ptr(kKeyDataObject, kAttrObject, data);
  if (flag2640) a[n++] = Attr::small(kKeyBindFlag, 1);
  a[n++] = Attr::hstr(kKeyTemplate, ods_literal(path));
  if (ref_slot) a[n++] = Attr::ptr(kKeyRefSlot, kAttrRefSlot, ref_slot);
  obj_call(manager, kOdsBindTemplate, n, a);
  return static_cast<Object*>(a[0].ptr_value());
}

// ods_publish: 0 the output, [378 note].
inline void ods_publish(Object* manager, Object* output, HostString* note) {
  Attr a[2] = {Attr::ptr(kKeyResult, kAttrObject, output), Attr::hstr(kKeyNote, note)};
  obj_call(manager, kOdsPublish, note ? 2 : 1, a);
}

// ods_open_group: 144 result, 138 name, 296 label, then 286 = 1 and 288
// "Dependent" for a dependent's group, or 435 = 0 for a graph group.
inline Object* ods_open_group(Object* manager, HostString* name, HostString* label,
                              bool dependent) {
  Attr a[5];
  int n = 0;
  a[n++] = Attr::object_out(kKeyNewObject);
  a[n++] = Attr::hstr(kKeyName, name);
  a[n++] = Attr::hstr(kKeyLabel, label);
  if (dependent) {
    a[n++] = Attr::small(kKeyDependentGroup, 1);
    a[n++] = Attr::hstr(kKeyGroupType, ods_literal("Dependent"));
  } else {
    a[n++] = Attr::small(kKeyGraphGroup, 0);
  }
  obj_call(manager, kOdsOpenGroup, n, a);
  return static_cast<Object*>(a[0].ptr_value());
}

// ods_title: 2558 = 1, 440 line, 148 = -1, 577 text.
inline void ods_title(Object* manager, int32_t line, HostString* text) {
  Attr a[4] = {Attr::small(kKeyTitleFlag, 1), Attr::i32(kKeyTitleLine, line),
               Attr::i32(kKeyPosition, -1), Attr::hstr(kKeyTitleText, text)};
  obj_call(manager, kOdsTitle, 4, a);
}

}  // namespace vm
