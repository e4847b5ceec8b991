// One renderer per graph template (graphs.cpp maps the paths to them).
#pragma once
#include <string>

#include "runtime/graphs/graph_view.h"

namespace vmh::graphs {

// All share one signature because graphs.cpp keeps them as pointers of a single type in its table.
// A new renderer needs an entry there to be reached by template path.
std::string render_criterion(const GraphView& v);
std::string render_fit(const GraphView& v);
std::string render_fit_panel(const GraphView& v);
std::string render_contour(const GraphView& v);
std::string render_contour_panel(const GraphView& v);
std::string render_resid_plot(const GraphView& v);
std::string render_resid_panel(const GraphView& v);
std::string render_resid_by_lambda(const GraphView& v);
// This and the next four draw one cell through the same helper in diagnostics.cpp;
// render_diagnostics lays the same cells out as a panel.
std::string render_histogram(const GraphView& v);
std::string render_qq(const GraphView& v);
std::string render_rbyp(const GraphView& v);
std::string render_obyp(const GraphView& v);
std::string render_rf(const GraphView& v);
std::string render_diagnostics(const GraphView& v);
std::string render_score(const GraphView& v);
std::string render_score_panel(const GraphView& v);

}  // namespace vmh::graphs
