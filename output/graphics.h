// Shared pieces of the graphics pass: the per-dependent graph context, the
// text rules for variable names and labels, the panel layout rule and the
// builder of one graph call. The pass itself runs the steps declared at the
// end, in the order the pass lists them.
#pragma once
#include <cstdint>

#include "output/ods_calls.h"
#include "state/run_state.h"

namespace vm {

// Messages of group 638 used by the graphs.
enum GraphMsg : int {
  kMsgSmoothLabel = 106,
  kMsgLambdaDesc = 107,
  kMsgLogLambdaDesc = 108,
  kMsgCriterionDesc = 109,
  kMsgCriterionLegend = 110,
  kMsgCriterionLabel = 111,
  kMsgFitPlotDesc = 112,
  kMsgFitPlotLabel = 114,
  kMsgFitPlotClmLabel = 115,
  kMsgContourDesc = 116,
  kMsgContourLabel = 118,
  kMsgFitPanelGroup = 119,
  kMsgFitPanelLabel = 121,
  kMsgFitPanelClmLabel = 122,
  kMsgContourPanelGroup = 123,
  kMsgContourPanelLabel = 124,
  kMsgResidPanelGroup = 125,
  kMsgResidPanelLabel = 127,
  kMsgResidSmoothGroup = 128,
  kMsgResidByVariable = 129,
  kMsgPanelDesc = 130,
  kMsgResidByLambdaLabel = 131,
  kMsgHistogramDesc = 132,
  kMsgQqDesc = 133,
  kMsgResidByPredDesc = 134,
  kMsgObsByPredDesc = 135,
  kMsgRfDesc = 136,
  kMsgDiagnosticsDesc = 138,
  kMsgDiagnosticsGroup = 139,
  kMsgResidSmoothLabel = 141,
  kMsgPanelSmoothLabel = 142,
  kMsgScorePanelGroup = 143,
  kMsgScorePanelDesc = 144,
  kMsgTargetDf = 145,
  kMsgConfLabel = 146,
  kMsgScorePlotDesc = 147,
  kMsgScorePlotGroup = 148,
  kMsgHistogramLabel = 149,
  kMsgQqLabel = 150,
  kMsgResidByPredLabel = 151,
  kMsgObsByPredLabel = 152,
  kMsgRfLabel = 153,
  kMsgDiagnosticsLabel = 155,
  kMsgScorePlotLabel = 156,
  kMsgScorePanelLabel = 157,
  kMsgResidPlotLabel = 158,
};

// Guards shared with FitStatistics.
constexpr double kStatEps1 = 1.053671212772351e-8;
constexpr double kStatEps2 = 1.110223024625157e-13;
// Confidence limits pred -/+ z * sqrt(v) * sigma for a variance factor v and
// the fit's root error variance sigma; false (both limits missing) when v or
// sigma is negative or missing, when pred is missing, or when a limit would
// not be a finite number.
bool confidence_limits(double pred, double v, double sigma, double z, double* upper, double* lower);

// How `count` plots (list entries, model variables or SCORE data sets) are
// spread over panels of at most six.
struct PanelLayout {
  int32_t per_panel;  // plots in every panel but the last
  int32_t cols;
  int32_t rows;
  int32_t panels;
};
PanelLayout panel_layout(int32_t count);
// Plots in panel p (0-based) of a layout for `count` plots.
int32_t panel_plots(const PanelLayout& layout, int32_t count, int32_t p);
// The panel's _HEIGHT: 360 for a first panel of one row and two or more
// columns, else `tall`.
int32_t panel_height(const PanelLayout& layout, int32_t p, int32_t tall);

// Values every graph of one dependent reads, computed once per pass.
struct GraphContext {
  const VariableDescriptor* dep;
  double n_used;
  HostString* dep_name;
  HostString* dep_label;
  double lambda, penalty, rss, trace;  // the selected fit's statistics
  double sigma;                        // its root error variance (fit statistics row 5)
  double sel_lognlambda;               // missing when lambda <= 0
  double sel_gcv;                      // missing when tr(I - A) is 0
  double sel_model_df;
  double z_alpha;
  double conf_percent;
  uint8_t df_with_list;
  int32_t n_list;  // entries of the smoothing-value list

  // Data references of the graph data tables: two consecutive slots.
  void* ref_tables[2];  // OutputStatistics, graphStatistics
  void** score_refs;    // one per SCORE data set (score graphs only)

  // Work buffers of the pass (host memory, freed at its end).
  double* resid_cells;  // per list entry: residuals at the entry
  double* grid_cells;   // smoothing then parametric grid coordinates
  double* pgrid_cells;  // per list entry: grid prediction
  double* ucl_cells;    // per list entry: upper limit on the grid
  double* lcl_cells;    // per list entry: lower limit on the grid
};

// Text rules.
HostString* text_name(const VariableDescriptor& v);
HostString* text_label_or_name(const VariableDescriptor& v);
HostString* text_short_label(const VariableDescriptor& v);
// A message formatted with a variable's name (the first argument) and up to
// three more arguments.
MsgArg arg_name(const VariableDescriptor& v);
HostString* message(int number);
HostString* message(int number, MsgArg a);
HostString* message(int number, MsgArg a, MsgArg b);
HostString* message(int number, MsgArg a, MsgArg b, MsgArg c);
HostString* message(int number, MsgArg a, MsgArg b, MsgArg c, MsgArg d);
// A numbered name: `prefix` followed by `number` in decimal
// (col::PGRID_LBD and 3 make "_PGRID_LBD3").
HostString* numbered(const char* prefix, int32_t number);

// The smoothing value of list entry j: 10^e(j) / n when the list was given by
// LAMBDA=, else the entry itself.
double list_smoothing_value(const RunState* rs, const GraphContext& cx, int32_t j);

// One ods_graph call: name, label, description and template path, then the
// data references and dynamic variables in the order they are added, then a
// nested list of further variables when any was added (or when `nested` is
// forced for panels).
class GraphCall {
 public:
  GraphCall(const char* name, HostString* label, HostString* description, const char* path);
  void refs(int count, void* first);
  void text(const char* name, HostString* value);  // null: no value
  void integer(const char* name, int32_t value, uint16_t type = kAttrInt);
  void number(const char* name, double value);
  // Nested variables of a panel's slots: a dyn:: name and the slot number.
  void nested_text(const char* name, int32_t slot, HostString* value);
  void nested_integer(const char* name, int32_t slot, int32_t value, uint16_t type = kAttrInt);
  void nested_number(const char* name, int32_t slot, double value);
  void nested_named_number(const char* name, double value);
  void nested_named_integer(const char* name, int32_t value, uint16_t type);
  void force_nested() { force_nested_ = true; }
  void send(Object* manager);

 private:
  void pair(Attr* list, int* n, int cap, HostString* name, const Attr& value);
  static constexpr int kTop = 48;
  static constexpr int kNested = 80;
  Attr top_[kTop];
  Attr nested_[kNested];
  int n_top_ = 0;
  int n_nested_ = 0;
  bool force_nested_ = false;
};

// The panel variables every panel passes: _NROWS, _NCOLS, _NPLOTS.
void panel_shape(GraphCall* call, const PanelLayout& layout, int32_t plots);
// The opening variables of a panel over one X variable: _XVAR, _DEPNAME,
// _DEPLABEL, _NROWS, _NCOLS, _NPLOTS, _SHRINKFONTS, _SHORTXLABEL,
// _SHORTYLABEL (the dependent's) and _HEIGHT (360 or 480).
void x_panel_head(GraphCall* call, const GraphContext& cx, const VariableDescriptor& x,
                  const PanelLayout& layout, int32_t p, int32_t plots);
// The nested list of a panel over list entries: for slots 1 to 6 with entry j
// in the slot, _LAMBDA = s(j) and `var_name` = the column of family
// `column_family` numbered j, then with `band` _UCLM and _LCLM = the entry's
// limit columns; empty slots carry the missing value or no value.
void entry_slots(GraphCall* call, const RunState* rs, const GraphContext& cx,
                 const PanelLayout& layout, int32_t p, const char* var_name,
                 const char* column_family, bool band);
// _SHRINKFONTS: "FALSE" below three plots, else "TRUE".
HostString* shrink_fonts(int32_t plots);

// A data object of the pass: 143 "ods", 146 "data", 144 result, 148 -1,
// 138 name.
Object* create_graph_table(RunState* rs, const char* name);
// ods_add_column with the given entries followed by 285, the bound cell.
void add_column(Object* data, void* cell, int n, const Attr* entries);
// Binds a table of the pass to its template path (a tpl:: name) with 2640 = 1
// and a data-reference slot; returns the output.
Object* bind_graph_table(RunState* rs, Object* data, const char* path, void* slot);

// A graph group nested in the dependent's group (435 = 0).
Object* open_graph_group(RunState* rs, const char* name, HostString* label);

// Steps of the pass; each returns 0, or 1016 after message 45 when host
// memory runs out.
int criterion_output(RunState* rs, GraphContext* cx);
int output_statistics(RunState* rs, GraphContext* cx);
int graph_statistics(RunState* rs, GraphContext* cx);
void fit_graphs(RunState* rs, GraphContext* cx);
void fit_panels(RunState* rs, GraphContext* cx);
void residual_smooth_panels(RunState* rs, GraphContext* cx);
void residual_graphs(RunState* rs, GraphContext* cx);
void diagnostics_graphs(RunState* rs, GraphContext* cx);
int score_output(RunState* rs, GraphContext* cx);

// Model variables in the order the residual graphs take them: parametric,
// then smoothing.
const VariableDescriptor& model_variable(const RunState* rs, int32_t index);

}  // namespace vm
