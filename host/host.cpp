/*
 * Holds both host pointers, null until host_install sets them without checks.
 */
#include "host/host.h"

namespace vm {

ServiceTable* g_services = nullptr;
void* g_host_opaque = nullptr;

void host_install(ServiceTable* table, void* opaque) {
  g_services = table;
  g_host_opaque = opaque;
}

}  // namespace vm
