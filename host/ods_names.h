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
}  // namespace col

// Dynamic variables of a graph call: the name without its leading underscore.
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

}  // namespace vm
