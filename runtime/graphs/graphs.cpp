#include "runtime/graphs/graphs.h"

#include <array>
#include <iterator>
#include <string_view>

#include "host/ods_names.h"
#include "runtime/core/text.h"
#include "runtime/graphs/renderers.h"
#include "runtime/plot/chart.h"
#include "runtime/plot/svg.h"

namespace vmh::graphs {

namespace {

using Renderer = std::string (*)(const GraphView&);

struct Entry {
  const char* path;  // the template path
  Renderer render;
};

constexpr Entry kRenderers[] = {
    {vm::tpl::CriterionPlot, render_criterion},
    {vm::tpl::FitPlot, render_fit},
    {vm::tpl::FitByLambdaPanel, render_fit_panel},
    {vm::tpl::Contour, render_contour},
    {vm::tpl::ContourByLambdaPanel, render_contour_panel},
    {vm::tpl::ResidPlot, render_resid_plot},
    {vm::tpl::ResidPanel, render_resid_panel},
    {vm::tpl::ResidByLambdaPanel, render_resid_by_lambda},
    {vm::tpl::ResidualHistogram, render_histogram},
    {vm::tpl::QQPlot, render_qq},
    {vm::tpl::ResidualByPredicted, render_rbyp},
    {vm::tpl::ObservedByPredicted, render_obyp},
    {vm::tpl::RFPlot, render_rf},
    {vm::tpl::DiagnosticsPanel, render_diagnostics},
    {vm::tpl::ScorePlot, render_score},
    {vm::tpl::ScorePanel, render_score_panel},
};

// The renderer of a template path (null when none), and its place in kRenderers.
Renderer find(const std::string& path, size_t* index = nullptr) {
  std::string_view p = path;
  while (!p.empty() && p.back() == ' ') p.remove_suffix(1);
  for (size_t k = 0; k < std::size(kRenderers); ++k) {
    if (!equal_ignoring_case(p, kRenderers[k].path)) continue;
    if (index) *index = k;
    return kRenderers[k].render;
  }
  return nullptr;
}

}  // namespace

bool has_renderer(const std::string& template_path) { return find(template_path) != nullptr; }

std::string render(const ods::Graph& g) {
  size_t k = 0;
  Renderer r = find(g.template_path, &k);
  if (!r) return {};
  const GraphView view(g);
  // The graphs of a kind have much the same size from one BY group to the
  // next: room for the last one's and an eighth more. Without it a group's
  // graphs take 4% more time to draw (BM_DrawGroup, 345 against 331 us).
  static thread_local std::array<size_t, std::size(kRenderers)> t_last_size{};
  plot::expect_size(t_last_size[k] + t_last_size[k] / 8);
  std::string svg = plot::draw_with_tip_budget([&] { return r(view); });
  t_last_size[k] = svg.size();
  return svg;
}

const char* stylesheet() { return plot::plot_css(); }

std::string standalone_svg(const ods::Graph& g, const std::string& by_line) {
  std::string body = render(g);
  if (body.empty()) return {};
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  // Place the style rules, title and description right after the opening tag.
  size_t open_end = body.find('>');
  out.append(body, 0, open_end + 1);
  out += "<title>";
  plot::append_escaped(out, !g.label.empty() ? g.label : g.name);
  if (!by_line.empty()) plot::append_escaped(out, " (" + by_line + ")");
  out += "</title>";
  if (!g.description.empty() || !by_line.empty()) {
    out += "<desc>";
    plot::append_escaped(out, g.description);
    if (!by_line.empty())
      plot::append_escaped(out, (g.description.empty() ? "BY group " : "; BY group ") + by_line);
    out += "</desc>";
  }
  out += "<style>";
  out += stylesheet();
  out += "</style>";
  out.append(body, open_end + 1, std::string::npos);
  out += '\n';
  return out;
}

}  // namespace vmh::graphs
