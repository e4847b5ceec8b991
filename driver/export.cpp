// The module's only exported symbol.
#include "host/image.h"

extern "C" __attribute__((visibility("default"))) const vm::ImageInfo* mcn_main(
    vm::ServiceTable* table, void* opaque) {
  return vm::module_main(table, opaque);
}
