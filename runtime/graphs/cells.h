// Cells shared by the renderers: one plot each, drawn into a box of a graph
// (a whole graph or one cell of a panel).
#pragma once
#include <string>
#include <vector>

#include "runtime/graphs/graph_view.h"
#include "runtime/plot/chart.h"

namespace vmh::graphs {

// Sizes of single graphs and panels.
constexpr double kWidth = 640, kHeight = 480, kLegend = 26;
double panel_width(int cols);

// Counts of the markers of a graph, for the thinning note.
struct MarkerCount {
  size_t shown = 0, total = 0;
  void add(const plot::Drawn& d) {
    shown += d.shown;
    total += d.total;
  }
};
// Panel geometry from the call: rows, columns, plots in this panel.
struct PanelShape {
  int rows = 1, cols = 1, plots = 1;
  bool small = false;
  double height = kHeight;
};
PanelShape panel_shape(const GraphView& v);

// Writes the note under a graph whose scatter was thinned, or drawn without
// tooltips for having too many points.
void thinning_note(std::string& s, double w, double y, const MarkerCount& m);
// Writes the notes under a graph, one a line from y down: `first` (when not
// empty), then the thinning note. kNotesHeight below the graph holds two.
void graph_notes(std::string& s, double w, double y, const MarkerCount& m,
                 const std::string& first);
constexpr double kNotesHeight = 30;

// Observation markers over a frame, with tooltips naming the row.
plot::Drawn obs_markers(std::string& s, const plot::Frame& f, const ObsTips& tips,
                        const std::vector<double>& x, const std::vector<double>& y,
                        const std::string& xname, const std::string& yname, const char* cls = "ob");

// Opens a single graph or a panel of the call's shape (root, title) and
// returns the area below the title, less `legend` at the bottom, split into
// the panel's cells. Single graphs are rows = cols = 1 of width kWidth.
std::vector<plot::Box> open_graph(std::string& s, const GraphView& v, const PanelShape& p, double w,
                                  double legend = kLegend);
// Draws the legend under the cells, the thinning note, and closes the root.
void close_graph(std::string& s, double w, double h, const std::vector<plot::LegendItem>& legend,
                 const MarkerCount& m);

// A list entry's title in a panel cell: the smoothing value, or log10(n*lambda).
std::string lambda_title(double value, bool is_lambda);

// Panel geometry from the call: rows, columns, plots in this panel.

// A residual plot cell: residuals against x, a zero line and, with `smooth`,
// a local smooth of the residuals.
void residual_cell(std::string& s, const plot::Box& box, const std::string& title,
                   const ObsTips& tips, const std::vector<double>& x, const std::vector<double>& r,
                   const std::string& xlabel, const plot::Range& yrange, bool smooth, bool small,
                   MarkerCount* m);

// Diagnostics cells over the OutputStatistics table.
struct DiagData {
  const ods::Table* t = nullptr;
  std::vector<double> pred, resid, obs;
  std::string dep_label;
  explicit DiagData(const GraphView& v);
};
void histogram_cell(std::string& s, const plot::Box& b, const DiagData& d, bool small);
void qq_cell(std::string& s, const plot::Box& b, const DiagData& d, bool small, MarkerCount* m);
void rbyp_cell(std::string& s, const plot::Box& b, const DiagData& d, bool small, MarkerCount* m);
void obyp_cell(std::string& s, const plot::Box& b, const DiagData& d, bool small, MarkerCount* m);
void rf_cells(std::string& s, const plot::Box& b, const DiagData& d, bool small, MarkerCount* m);

}  // namespace vmh::graphs
