// A stand-in procedure module for the loader and command tests. mcn_main
// builds the image-information record; the host setting TEST_RECORD names one
// defect to put into it. The step entry does, for its k-th call, the k-th item
// of the host setting TEST_ACTIONS (comma-separated; the last repeats):
// a number ends the step with that code, `trap` divides by zero, `alloc`
// allocates from a pool and the run-state allocator (message 638-45 and code
// 1016 when an allocation fails), `statements` issues one NOTE per statement.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/services.h"

namespace {

vm::ServiceTable* g_table = nullptr;
int g_calls = 0;

const vm::StepFamily* step_family() {
  return static_cast<const vm::StepFamily*>(g_table->family[vm::kFamStep]);
}

std::string setting(const char* name) {
  const char* v = nullptr;
  int len = 0;
  if (step_family()->sysopt_get(name, &v, &len) != 0) return std::string();
  return std::string(v, static_cast<size_t>(len));
}

volatile double g_zero = 0.0;

void step_entry(void*, void*, void*, void*) {
  const vm::StepFamily* f = step_family();
  // Pick this call's action before doing anything that may end the step, so
  // that no string is alive across the jump.
  char action[32] = {};
  {
    std::string all = setting("TEST_ACTIONS");
    int k = g_calls++;
    size_t start = 0;
    for (int i = 0; i < k; ++i) {
      size_t comma = all.find(',', start);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    std::string item = all.substr(start, all.find(',', start) - start);
    std::strncpy(action, item.c_str(), sizeof action - 1);
  }
  if (std::strcmp(action, "trap") == 0) {
    g_zero = 1.0 / g_zero;
    f->step_end(0, 0);
  }
  if (std::strcmp(action, "alloc") == 0) {
    void* pool = f->pool_create(0, 1024, 4098);
    void* a = pool ? f->mem_alloc(pool, 100, vm::kFlagsPool) : nullptr;
    void* b = a ? f->mem_alloc(g_table->run_allocator, 200, vm::kFlagsRunState) : nullptr;
    if (!b) {
      f->msg_issue(638, 45, 0, nullptr);
      f->step_end(1016, 0);
    }
    f->step_end(0, 0);  // the pool and the memory are left for the host to free
  }
  f->step_end(std::atoi(action), 0);
}

alignas(16) unsigned char g_record[128];
alignas(16) unsigned char g_descriptor[48];

template <class T>
void put(unsigned char* base, int off, T v) {
  std::memcpy(base + off, &v, sizeof v);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) const void* mcn_main(vm::ServiceTable* table,
                                                                       void*) {
  g_table = table;
  std::string defect = setting("TEST_RECORD");
  if (defect == "null") return nullptr;

  std::memset(g_record, 0, sizeof g_record);
  std::memset(g_descriptor, 0, sizeof g_descriptor);
  std::memcpy(g_record, "ZEB_Image_Information=", 22);
  put<uint32_t>(g_record, 24, 0x12345678u);
  put<uint32_t>(g_record, 28, defect == "kind" ? 7u : 8u);
  std::memcpy(g_record + 32, "0.1", 3);
  std::memcpy(g_record + 58, "Jan 01 2024", 11);
  put<const void*>(g_record, 88, defect == "list" ? g_record + 104 : g_record + 112);
  std::memcpy(g_record + 104, defect == "level" ? "002" : "001", 3);
  put<const void*>(g_record, 112, g_descriptor);
  if (defect == "marker") g_record[0] = 'X';

  put<uint16_t>(g_descriptor, 0, 0);
  put<uint16_t>(g_descriptor, 2, 0xffff);
  put<uint32_t>(g_descriptor, 4, 1024);
  put<uint32_t>(g_descriptor, 8, 1024);
  std::memcpy(g_descriptor + 12, defect == "name" ? "zebother" : "zebvelmk", 8);
  put(g_descriptor, 24, defect == "entry" ? nullptr : &step_entry);
  const uint32_t constants[4] = {3, 9683, defect == "constant" ? 0x0201e8e5u : 0x0201e8e4u, 15};
  std::memcpy(g_descriptor + 32, constants, sizeof constants);
  return g_record;
}
