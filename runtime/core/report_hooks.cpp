// The report hooks that the output part sets and the runner calls.
#include "runtime/core/report_hooks.h"

namespace vmh {

ReportHooks& report_hooks() {
  static ReportHooks h;
  return h;
}

void report_data_set(bool output, const std::string& name, const std::string& file) {
  if (report_hooks().data_set) report_hooks().data_set(output, name, file);
}

}  // namespace vmh
