// Records shared by the module and its host: variable descriptors, message
// arguments, save buffers, the step record and the step context. Layouts that
// the host reads byte for byte are fixed here and checked by static_assert.
#pragma once
#include <cstddef>
#include <cstdint>

namespace vm {

struct DataSet;        // a data set handle (input or output), owned by the host
struct Binding;        // variables of a data set bound to module buffers
struct OutDefinition;  // the variables of an output data set being defined
struct HostString;     // a host string handle for the output service
struct Object;         // an output-service or template-store object
struct StatementNode;  // one parsed statement
struct ParseEnv;       // the grammar handed to the host's parse engine

// The host's 192-byte description of one variable. Only the fields below are
// used by the module; the copied attribute fields are opaque to it.
struct VariableDescriptor {
  char tag[4];         // 0: "NAME"
  uint8_t pad4[8];     // 4
  uint16_t attr12;     // 12
  uint16_t attr14;     // 14
  uint16_t attr16;     // 16
  uint16_t attr18;     // 18
  uint8_t pad20[8];    // 20
  int32_t attr28;      // 28
  int32_t attr32;      // 32
  int32_t length;      // 36: length in bytes
  int32_t attr40;      // 40
  uint16_t name_len;   // 44
  uint16_t label_len;  // 46
  uint8_t type;        // 48: 1 numeric, 2 character
  uint8_t pad49[11];   // 49
  int32_t attr60;      // 60
  uint8_t pad64[8];    // 64
  const char* name;    // 72: blank-padded, not NUL-terminated
  const char* label;   // 80
  int32_t attr88;      // 88
  uint8_t pad92[28];   // 92
  const void* ptr120;  // 120
  const void* ptr128;  // 128
  uint16_t attr136;    // 136
  uint16_t attr138;    // 138
  uint8_t pad140[52];  // 140
};
static_assert(sizeof(VariableDescriptor) == 192);
static_assert(offsetof(VariableDescriptor, length) == 36);
static_assert(offsetof(VariableDescriptor, name_len) == 44);
static_assert(offsetof(VariableDescriptor, type) == 48);
static_assert(offsetof(VariableDescriptor, attr60) == 60);
static_assert(offsetof(VariableDescriptor, name) == 72);
static_assert(offsetof(VariableDescriptor, label) == 80);
static_assert(offsetof(VariableDescriptor, attr88) == 88);
static_assert(offsetof(VariableDescriptor, ptr120) == 120);
static_assert(offsetof(VariableDescriptor, attr136) == 136);

constexpr uint8_t kNumeric = 1;
constexpr uint8_t kCharacter = 2;

// One message argument: an integer, a double, or a text given as (length,
// pointer). Messages take at most two.
struct MsgArg {
  enum Kind : int32_t { Int = 0, Double = 1, Text = 2 } kind;
  int32_t length;  // Text: number of characters
  int64_t i;
  double d;
  const char* text;
};
inline MsgArg arg_int(int64_t v) { return MsgArg{MsgArg::Int, 0, v, 0.0, nullptr}; }
inline MsgArg arg_double(double v) { return MsgArg{MsgArg::Double, 0, 0, v, nullptr}; }
inline MsgArg arg_text(int32_t len, const char* p) { return MsgArg{MsgArg::Text, len, 0, 0.0, p}; }

// A message save buffer; the host owns its storage.
struct MsgBuffer {
  char* text;
  int32_t capacity;
};

// The step record (320 bytes): made by the module at step set-up and
// registered in the host's current-step context; the parse result lands here.
struct StepRecord {
  StatementNode* statements;  // parse result, procedure node first
  int16_t parse_status;       // 0 when the parse succeeded
  uint8_t syntax_trace;
  uint8_t semantic_trace;
  int32_t reserved0;
  int64_t query_a;
  int64_t query_b;
  int64_t query_c;
  void* extra;  // the step entry's fourth argument
  uint8_t reserved[272];
};
static_assert(sizeof(StepRecord) == 320);

// The host's current-step context.
struct StepContext {
  StepRecord* step_record;
  MsgBuffer* save_buffer;  // zmsgsav's save buffer for this step
};

}  // namespace vm
