#include "runtime/ods/report.h"

#include <fstream>

#include "runtime/core/report_hooks.h"
#include "runtime/ods/render.h"
#include "runtime/ods/service.h"
#include "runtime/session.h"

namespace vmh {

void ods_set_by_group_source(ods::ByGroupSource source) {
  ods::set_by_group_source(std::move(source));
}

void ods_install_hooks() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  add_step_hooks(StepHooks{[] { ods_step_begin(); }, [](bool) { ods_step_end(); }});
  ReportHooks& h = report_hooks();
  h.write_listing = [](std::ostream& out) { ods_write_listing(out); };
  h.write_html = [](const std::string& path, std::string* error) {
    return ods_write_html(path, error);
  };
}

void ods_step_begin() {
  ods::release_step_objects();
  ods::begin_step_doc();
}

void ods_step_end() {
  ods::end_step_doc();
  ods::release_step_objects();
}

void ods_write_listing(std::ostream& out) {
  for (const auto& step : ods::report().steps) ods::render_listing(*step, out);
  out.flush();
}

bool ods_write_html(const std::filesystem::path& path, std::string* error) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) {
    if (error) *error = "cannot open " + path.string() + " for writing";
    return false;
  }
  f << ods::render_html(ods::report());
  f.close();
  if (!f) {
    if (error) *error = "cannot write " + path.string();
    return false;
  }
  return true;
}

}  // namespace vmh
