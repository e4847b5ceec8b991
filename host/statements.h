// The shape of the parse result: a list of statement nodes in source order,
// the procedure statement first. BY, FREQ, ID, WEIGHT and DATA= fill slots of
// the procedure node.
#pragma once
#include <cstdint>

#include "host/types.h"

namespace vm {

enum SlotKind : uint8_t {
  kSlotEmpty = 0,
  kSlotNumber = 1,   // number, with `present`
  kSlotVarList = 2,  // count + variable numbers (1-based, of the DATA= set)
  kSlotNumList = 3,  // count + numbers
  kSlotDataSet = 4,  // data set handle
  kSlotName = 5,     // name text
};

struct NodeSlot {
  uint8_t kind;
  uint8_t present;
  int32_t count;
  double number;
  int32_t* vars;
  double* numbers;
  DataSet* data_set;
  const char* name;
  int32_t name_len;
};

constexpr int kMaxSlots = 16;

struct StatementNode {
  char kind[8];      // blank-padded statement name
  uint8_t flags[5];  // request flags numbered from 1
  StatementNode* next;
  NodeSlot slots[kMaxSlots];
};

// Flag n lives in byte n / 8, bit 0x80 shifted right by n mod 8.
inline bool node_flag(const StatementNode* n, int f) {
  return (n->flags[f / 8] & (0x80u >> (f % 8))) != 0;
}
inline void node_set_flag(StatementNode* n, int f) {
  n->flags[f / 8] = static_cast<uint8_t>(n->flags[f / 8] | (0x80u >> (f % 8)));
}

}  // namespace vm
