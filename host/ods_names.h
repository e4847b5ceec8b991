// The names the module's output and the host's templates and drawings
// share: the columns of the tables the module delivers (a graph reads its
// data by them) and the dynamic variables a graph call carries. Each is
// spelled here once; the module sends these texts and the host looks them
// up (case-insensitively, as names are).
#pragma once

namespace vm {

// Columns, and the column templates "Id" and "Variable" that mark a
// table's ID variables and model variables.
namespace col {
inline constexpr char DepVar[] = "DepVar";
inline constexpr char GCV[] = "GCV";
inline constexpr char Id[] = "Id";
inline constexpr char Indicator[] = "Indicator";
inline constexpr char LogNLambda[] = "LogNLambda";
inline constexpr char ML[] = "ML";
inline constexpr char Obs[] = "Obs";
inline constexpr char OptLambda[] = "OptLambda";
inline constexpr char OptObj[] = "OptObj";
inline constexpr char Parameter[] = "Parameter";
inline constexpr char Pred[] = "Pred";
inline constexpr char REML[] = "REML";
inline constexpr char Residual[] = "Residual";
inline constexpr char TrialLambda[] = "TrialLambda";
inline constexpr char TrialObj[] = "TrialObj";
inline constexpr char Value[] = "Value";
inline constexpr char Variable[] = "Variable";
// The grid's fitted values and limits at the selected smoothing value.
inline constexpr char PGRID_OPT_LBD[] = "PGRID_OPT_LBD";
inline constexpr char UCLM_OPT_LBD[] = "UCLM_OPT_LBD";
inline constexpr char LCLM_OPT_LBD[] = "LCLM_OPT_LBD";
// Numbered columns: a family's prefix followed by a number ("_PGRID_LBD" and
// 3 make "_PGRID_LBD3"), one column per list entry, grid variable, score
// variable or ID variable. The host finds a family's columns by its prefix.
inline constexpr char id[] = "id";
inline constexpr char LCLM_LBD[] = "_LCLM_LBD";
inline constexpr char PGRID_LBD[] = "_PGRID_LBD";
inline constexpr char R_LAMBDA[] = "_R_LAMBDA";
inline constexpr char SGRID[] = "_SGRID";
inline constexpr char SLCLM[] = "_SLCLM";
inline constexpr char SPred[] = "_SPred";
inline constexpr char SSmt[] = "_SSmt";
inline constexpr char SUCLM[] = "_SUCLM";
inline constexpr char UCLM_LBD[] = "_UCLM_LBD";
inline constexpr char XGRID[] = "_XGRID";
}  // namespace col

// Dynamic variables of a graph call: the name without its leading underscore.
// Those of a panel's slots carry the slot's number ("_XVAR" and 2 make
// "_XVAR2").
namespace dyn {
inline constexpr char CIFLAG[] = "_CIFLAG";
inline constexpr char CLMFLAG[] = "_CLMFLAG";
inline constexpr char CONFLABEL[] = "_CONFLABEL";
inline constexpr char DEPLABEL[] = "_DEPLABEL";
inline constexpr char DEPNAME[] = "_DEPNAME";
inline constexpr char DF[] = "_DF";
inline constexpr char DFFLAG[] = "_DFFLAG";
inline constexpr char DFLBDFLAG[] = "_DFLBDFLAG";
inline constexpr char DNAME[] = "_DNAME";
inline constexpr char GCV[] = "_GCV";
inline constexpr char GCVPLOTLEGEND[] = "_GCVPLOTLEGEND";
inline constexpr char HEIGHT[] = "_HEIGHT";
inline constexpr char LAMBDA[] = "_LAMBDA";
inline constexpr char LBDFLAG[] = "_LBDFLAG";
inline constexpr char LCLM[] = "_LCLM";
inline constexpr char LOESS[] = "_LOESS";
inline constexpr char LOGLBD[] = "_LOGLBD";
inline constexpr char LOWER[] = "_LOWER";
inline constexpr char NCOLS[] = "_NCOLS";
inline constexpr char NOPATHFLAG[] = "_NOPATHFLAG";
inline constexpr char NPLOTS[] = "_NPLOTS";
inline constexpr char NROWS[] = "_NROWS";
inline constexpr char OBSERVATIONS[] = "_OBSERVATIONS";
inline constexpr char PENALTY[] = "_PENALTY";
inline constexpr char RSD[] = "_RSD";
inline constexpr char RSS[] = "_RSS";
inline constexpr char SHORTXLABEL[] = "_SHORTXLABEL";
inline constexpr char SHORTYLABEL[] = "_SHORTYLABEL";
inline constexpr char SHOWOBS[] = "_SHOWOBS";
inline constexpr char SHOWSMOOTH[] = "_SHOWSMOOTH";
inline constexpr char SHRINKFONTS[] = "_SHRINKFONTS";
inline constexpr char SMOOTHLABEL[] = "_SMOOTHLABEL";
inline constexpr char TARGETDF[] = "_TARGETDF";
inline constexpr char TARGETLABEL[] = "_TARGETLABEL";
inline constexpr char TRIMA[] = "_TRIMA";
inline constexpr char UCLM[] = "_UCLM";
inline constexpr char UPPER[] = "_UPPER";
inline constexpr char VELMARIKLBL[] = "_VELMARIKLBL";
inline constexpr char VMKSMTLBL[] = "_VMKSMTLBL";
inline constexpr char XGRID[] = "_XGRID";
inline constexpr char XLABEL[] = "_XLABEL";
inline constexpr char XNAME[] = "_XNAME";
inline constexpr char XPRED[] = "_XPRED";
inline constexpr char XRAW[] = "_XRAW";
inline constexpr char XVAR[] = "_XVAR";
inline constexpr char YGRID[] = "_YGRID";
inline constexpr char YLABEL[] = "_YLABEL";
inline constexpr char YPRED[] = "_YPRED";
inline constexpr char YRAW[] = "_YRAW";
inline constexpr char YVAR[] = "_YVAR";
inline constexpr char ZGRID[] = "_ZGRID";
inline constexpr char ZVAR[] = "_ZVAR";
}  // namespace dyn

// The template paths of the tables, each laid out by the host's template of
// that path, and of the graphs, each drawn by the host's renderer of that name.
namespace tpl {
#define VM_TEMPLATE_ROOT "Stat.Velmarik."
#define VM_TABLE_TEMPLATE(name) inline constexpr char name[] = VM_TEMPLATE_ROOT #name;
VM_TABLE_TEMPLATE(DataSummary)
VM_TABLE_TEMPLATE(FitStatistics)
VM_TABLE_TEMPLATE(FitSummary)
VM_TABLE_TEMPLATE(GCVFunction)
VM_TABLE_TEMPLATE(OptSmooth)
VM_TABLE_TEMPLATE(OutputStatistics)
VM_TABLE_TEMPLATE(ScoreStatistics)
VM_TABLE_TEMPLATE(TrialTable)
VM_TABLE_TEMPLATE(graphStatistics)
#undef VM_TABLE_TEMPLATE

#define VM_GRAPH_TEMPLATE(name) inline constexpr char name[] = VM_TEMPLATE_ROOT "Graphics." #name;
VM_GRAPH_TEMPLATE(Contour)
VM_GRAPH_TEMPLATE(ContourByLambdaPanel)
VM_GRAPH_TEMPLATE(CriterionPlot)
VM_GRAPH_TEMPLATE(DiagnosticsPanel)
VM_GRAPH_TEMPLATE(FitByLambdaPanel)
VM_GRAPH_TEMPLATE(FitPlot)
VM_GRAPH_TEMPLATE(ObservedByPredicted)
VM_GRAPH_TEMPLATE(QQPlot)
VM_GRAPH_TEMPLATE(RFPlot)
VM_GRAPH_TEMPLATE(ResidByLambdaPanel)
VM_GRAPH_TEMPLATE(ResidPanel)
VM_GRAPH_TEMPLATE(ResidPlot)
VM_GRAPH_TEMPLATE(ResidualByPredicted)
VM_GRAPH_TEMPLATE(ResidualHistogram)
VM_GRAPH_TEMPLATE(ScorePanel)
VM_GRAPH_TEMPLATE(ScorePlot)
#undef VM_GRAPH_TEMPLATE
#undef VM_TEMPLATE_ROOT
}  // namespace tpl

}  // namespace vm
