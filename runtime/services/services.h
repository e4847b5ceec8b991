// The service table handed to the module, built above every runtime part: the
// core's own families and the family vectors of the data set service, the
// parse engine and the output service.
#pragma once
#include "host/services.h"

namespace vmh {

// The host's service table: families 0, 1, 30, 190 and 197 from the core, the
// others from the runtime parts' accessors. Built on the first call.
vm::ServiceTable* service_table();
// Rebuilds the family vectors from the accessors (after a part registered).
void service_table_refresh();

}  // namespace vmh
