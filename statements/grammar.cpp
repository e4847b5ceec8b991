// The VELMARIK statement grammar as data: the keyword table, the hidden
// aliases, the statements and their options with the flags and slots of the
// statement nodes they fill. Pure data; nothing here calls the host.
#include "statements/grammar.h"

#include <cstddef>

namespace vm {
namespace {

// ---- Keyword table -------------------------------------------------------

constexpr const char* kEntryTexts[kTableEntries] = {"ENDJB",
                                                    "NAMEX",
                                                    "QS",
                                                    "INT",
                                                    "NBR",
                                                    "COMPOUND",
                                                    "FMT",
                                                    "DATE",
                                                    "TIME",
                                                    "DATETIME",
                                                    "MISSING",
                                                    "VLITERAL",
                                                    "CATNAME",
                                                    "ZEBDS",
                                                    "RESERVED1",
                                                    "RESERVED2",
                                                    "RESERVED3",
                                                    "RESERVED4",
                                                    "RESERVED5",
                                                    "(",
                                                    ")",
                                                    ",",
                                                    "-",
                                                    "/",
                                                    ":",
                                                    "=",
#define VM_KW_TEXT(id, text) text,
                                                    VM_KEYWORDS(VM_KW_TEXT)
#undef VM_KW_TEXT
                                                        "$$$"};

// Counts in a constant expression, which std::strlen does not promise to allow; both the size of
// the packed table and its contents depend on it.
constexpr size_t text_length(const char* s) {
  size_t n = 0;
  while (s[n] != '\0') ++n;
  return n;
}

// Each entry takes one length byte plus its characters and no terminator: "(" takes 2 bytes and
// "ENDJB" takes 6. The array in KeywordTable is sized by this sum, so it must count exactly what
// build_table writes.
constexpr size_t packed_size() {
  size_t n = 0;
  for (const char* t : kEntryTexts) n += 1 + text_length(t);
  return n;
}

// Offsets are 16-bit signed and lengths are one byte, so the packed texts must stay below 32768
// bytes in total and each text below 256 characters.
struct KeywordTable {
  uint8_t texts[packed_size()];
  int16_t offsets[kTableEntries];
  int16_t codes[kTableEntries];
};

// Packs the entries in order at compile time. "ENDJB" gets offset 0 and the bytes 5, E, N, D, J,
// B; "NAMEX" then gets offset 6 and "QS" offset 12. An offset therefore points at the length byte,
// not at the first character.
constexpr KeywordTable build_table() {
  KeywordTable t{};
  size_t at = 0;
  for (int i = 0; i < kTableEntries; ++i) {
    const char* s = kEntryTexts[i];
    size_t n = text_length(s);
    t.offsets[i] = static_cast<int16_t>(at);
    // Codes are one-based positions in kEntryTexts: "ENDJB" is 1 and "(", the twentieth entry, is
    // 20. Inserting or moving an entry shifts the code of every entry behind it.
    t.codes[i] = static_cast<int16_t>(i + 1);
    t.texts[at++] = static_cast<uint8_t>(n);
    for (size_t k = 0; k < n; ++k) t.texts[at++] = static_cast<uint8_t>(s[k]);
  }
  return t;
}

constexpr KeywordTable kKeywords = build_table();

// Each pair maps an alternative spelling to the keyword the option tables use, so those tables
// list only the second of the two. Several spellings may lead to one keyword, as DIAG_ and
// DIAGNOSTICSPANEL_ both do to DIAGNOSTICS.
constexpr KeywordAlias kHiddenAliases[] = {
    {kKwCRITERIONPLOT_, kKwCRITERION},
    {kKwDIAG_, kKwDIAGNOSTICS},
    {kKwDIAGNOSTICSPANEL_, kKwDIAGNOSTICS},
    {kKwFITPLOT_, kKwFIT},
    {kKwOBSBYPRED_, kKwOBSERVEDBYPREDICTED},
    {kKwOBSERVATIONS_, kKwOBS},
    {kKwOBYP_, kKwOBSERVEDBYPREDICTED},
    {kKwPLOT_, kKwPLOTS},
    {kKwRBYP_, kKwRESIDUALBYPREDICTED},
    {kKwRBYS_, kKwRESIDUALBYSMOOTH},
    {kKwRESIDBYPRED_, kKwRESIDUALBYPREDICTED},
    {kKwRESIDBYSMT_, kKwRESIDUALBYSMOOTH},
    {kKwRESIDUALPANEL_, kKwRESIDUALS},
    {kKwRESIDUALPLOT_, kKwRESIDUALS},
    {kKwSCOREPLOT_, kKwSCORE},
    {kKwSE_, kKwSTD},
    {kKwUNPACKPANEL_, kKwUNPACK},
};

// ---- Options ---------------------------------------------------------------

constexpr OptionDef opt(int16_t kw, ValueKind kind, int flag, int slot, int16_t a1 = 0,
                        int16_t a2 = 0) {
  // Value initialization leaves every field not set here at zero or null, among them the
  // suboptions, the globals and the choice value. Slot -1 means that the option stores no value in
  // the node, and flag 0 that its presence is read from its slot alone.
  OptionDef o{};
  o.keyword = kw;
  o.aliases[0] = a1;
  o.aliases[1] = a2;
  o.kind = kind;
  o.flag = static_cast<uint8_t>(flag);
  o.slot = static_cast<int8_t>(slot);
  o.slot2 = -1;
  return o;
}
// A choice has neither a flag nor a slot of its own. It carries a number for the slot of the
// option that encloses it, as OBS= does for the observation modes.
constexpr OptionDef choice(int16_t kw, int value) {
  OptionDef o = opt(kw, kValFlag, 0, -1);
  o.value = static_cast<int16_t>(value);
  return o;
}
// Works on a copy of the option but keeps only a pointer to the suboptions, so the array must
// outlive the option; the tables here are namespace-scope constants. The count comes from the
// array type and cannot drift from the table.
template <size_t N>
constexpr OptionDef with_subs(OptionDef o, const OptionDef (&subs)[N], int max_subs = 0) {
  o.subs = subs;
  o.n_subs = static_cast<int16_t>(N);
  o.max_subs = static_cast<uint8_t>(max_subs);
  return o;
}
// A plot request stores no value: interpretation sees just its flag on the procedure node, and any
// detail comes from the flags or slots of its suboptions.
constexpr OptionDef request(int16_t kw, int flag, int16_t a1 = 0, int16_t a2 = 0) {
  return opt(kw, kValRequest, flag, -1, a1, a2);
}

// Observation modes of the contour forms (slots 5 and 6 of the procedure node).
constexpr OptionDef kObsModes[] = {
    choice(kKwNONE, 0),
    choice(kKwOUTLINE, 1),
    choice(kKwGRADIENT, 2),
    choice(kKwOUTLINEGRADIENT, 3),
};
// The suboption flags share one numbering with the requests, all on the procedure node. CLM
// therefore needs 28 under FIT and 29 under FITPANEL, or the two requests could not be told apart.
constexpr OptionDef kFitSubs[] = {opt(kKwCLM, kValFlag, 28, -1)};
constexpr OptionDef kFitPanelSubs[] = {opt(kKwUNPACK, kValFlag, 21, -1),
                                       opt(kKwCLM, kValFlag, 29, -1)};
// Two levels deep: OBS= is the suboption and the modes are its choices. OBS=OUTLINE under
// CONTOURFIT puts 1 in kSlotFitObs, and fill_plot_requests copies that number to plot_fit_obs.
constexpr OptionDef kContourFitSubs[] = {
    with_subs(opt(kKwOBS, kValChoice, 0, kSlotFitObs), kObsModes)};
// UNPACK has the same flag 21 as under FITPANEL, because both panel forms set request flag 7 and
// are handled as one request afterwards.
constexpr OptionDef kContourPanelSubs[] = {
    opt(kKwUNPACK, kValFlag, 21, -1),
    with_subs(opt(kKwOBS, kValChoice, 0, kSlotFitPanelObs), kObsModes)};
constexpr OptionDef kDiagSubs[] = {opt(kKwUNPACK, kValFlag, 22, -1)};
constexpr OptionDef kResidSubs[] = {opt(kKwUNPACK, kValFlag, 23, -1),
                                    opt(kKwSMOOTH, kValFlag, 24, -1)};
constexpr OptionDef kCriterionSubs[] = {opt(kKwNOPATH, kValFlag, 19, -1)};
constexpr OptionDef kRbysSubs[] = {opt(kKwSMOOTH, kValFlag, 26, -1)};
constexpr OptionDef kScorePanelSubs[] = {opt(kKwUNPACK, kValFlag, 18, -1)};

// The flag numbers must agree with ProcFlag in the interpretation, which repeats them by value.
// FIT and CONTOURFIT share flag 8, and FITPANEL and CONTOURFITPANEL share flag 7, so each pair
// switches on the same plot and differs only in its suboptions.
constexpr OptionDef kPlotRequests[] = {
    request(kKwALL, 5),
    request(kKwNONE, 6),
    with_subs(request(kKwFIT, 8), kFitSubs),
    with_subs(request(kKwFITPANEL, 7), kFitPanelSubs),
    with_subs(request(kKwCONTOURFIT, 8), kContourFitSubs, 1),
    with_subs(request(kKwCONTOURFITPANEL, 7), kContourPanelSubs),
    with_subs(request(kKwDIAGNOSTICS, 9), kDiagSubs),
    with_subs(request(kKwRESIDUALS, 11), kResidSubs),
    with_subs(request(kKwCRITERION, 12), kCriterionSubs),
    request(kKwRESIDUALHISTOGRAM, 13, kKwRHIST, kKwRESIDHIST),
    request(kKwQQ, 14, kKwQQPLOT),
    request(kKwRESIDUALBYPREDICTED, 15),
    request(kKwOBSERVEDBYPREDICTED, 16),
    request(kKwRF, 17, kKwRFPLOT),
    with_subs(request(kKwRESIDUALBYSMOOTH, 20), kRbysSubs),
    request(kKwSCORE, 10),
    with_subs(request(kKwSCOREPANEL, 27), kScorePanelSubs),
};
// These apply to the whole PLOTS list rather than to one request. This UNPACK has flag 3, which
// fill_plot_requests adds to the separate UNPACK flags of the panels.
constexpr OptionDef kPlotGlobals[] = {opt(kKwONLY, kValFlag, 4, -1),
                                      opt(kKwUNPACK, kValFlag, 3, -1)};

// Flag 1 records that PLOTS was written at all, which interpret_statements tests when graphics are
// off. The globals are a second table beside the suboptions, so with_subs does not fill them;
// their length is computed by hand because count is declared further down.
constexpr OptionDef plots_option() {
  OptionDef o = with_subs(opt(kKwPLOTS, kValPlots, 1, -1), kPlotRequests);
  o.list_flag = 2;
  o.globals = kPlotGlobals;
  o.n_globals = static_cast<int16_t>(sizeof kPlotGlobals / sizeof kPlotGlobals[0]);
  return o;
}

constexpr OptionDef kProcOptions[] = {
    opt(kKwDATA, kValInData, 0, kSlotData),
    plots_option(),
};

// The one option with two slots: the pair of numbers goes to kModelRangeLo and kModelRangeHi, and
// flag 3 says that it was given. The order of the two numbers is checked in interpret_model.
constexpr OptionDef range_option() {
  OptionDef o = opt(kKwRANGE, kValNumPair, 3, kModelRangeLo);
  o.slot2 = kModelRangeHi;
  return o;
}

// Flags are numbered per statement, so flag 1 is NOINT here but DATA in SCORE. interpret_model
// reads flags 1 to 5 as plain numbers, and a change here must be made there too. CERTIFIED and
// EXACT both parse; their conflict is refused during interpretation.
constexpr OptionDef kModelOptions[] = {
    opt(kKwLAMBDA, kValNumList, 0, kModelLambda),
    opt(kKwDISTANCE, kValNumber, 0, kModelDistance, kKwD),
    opt(kKwK, kValNumber, 0, kModelK),
    opt(kKwDF, kValNumber, 0, kModelDf),
    opt(kKwM, kValNumber, 0, kModelM),
    opt(kKwLAMBDA0, kValNumber, 0, kModelLambda0),
    opt(kKwALPHA, kValNumber, 0, kModelAlpha),
    opt(kKwLOGNLAMBDA, kValNumList, 0, kModelLogNLambda, kKwLOGNL, kKwLOGNLMBD),
    opt(kKwLOGNLAMBDA0, kValNumber, 0, kModelLogNLambda0, kKwLOGNL0, kKwLOGNLMBD0),
    opt(kKwMETHOD, kValName, 0, kModelMethod),
    opt(kKwNOINT, kValFlag, 1, -1),
    opt(kKwP, kValFlag, 2, -1),
    range_option(),
    opt(kKwCERTIFIED, kValFlag, 4, -1),
    opt(kKwEXACT, kValFlag, 5, -1),
    opt(kKwSELECT, kValName, 0, kModelSelect),
};

// interpret_output reads flags 2 to 8 by number. OUT has no flag because the data set in its slot
// already tells whether there is output.
constexpr OptionDef kOutputOptions[] = {
    opt(kKwOUT, kValOutData, 0, kOutputOut),
    opt(kKwPRED, kValFlag, 2, -1, kKwP, kKwPREDICTED),
    opt(kKwSTD, kValFlag, 3, -1),
    opt(kKwRESID, kValFlag, 4, -1, kKwR, kKwRESIDUAL),
    opt(kKwLCLM, kValFlag, 5, -1),
    opt(kKwUCLM, kValFlag, 6, -1),
    opt(kKwADIAG, kValFlag, 7, -1),
    opt(kKwCOEF, kValFlag, 8, -1),
};

// Unlike OUT in the OUTPUT statement, DATA and OUT have flags here, since interpret_score takes
// each data set only when its flag is set.
constexpr OptionDef kScoreOptions[] = {
    opt(kKwDATA, kValInData, 1, kScoreData),
    opt(kKwOUT, kValOutData, 2, kScoreOut),
    opt(kKwPRED, kValFlag, 3, -1, kKwP, kKwPREDICTED),
    opt(kKwSTD, kValFlag, 4, -1),
    opt(kKwLCLM, kValFlag, 5, -1),
    opt(kKwUCLM, kValFlag, 6, -1),
};

// ---- Statements --------------------------------------------------------------

constexpr ElementDef options_element(int16_t opener = 0) {
  // The slot is -1 because the options name their own slots. The opener is the token that
  // introduces the options: a slash in MODEL, and 0 for the statements whose options follow the
  // keyword directly.
  ElementDef e{};
  e.kind = kElOptions;
  e.optional = 1;
  e.token = opener;
  e.slot = -1;
  e.rule = "options";
  return e;
}
constexpr ElementDef token_element(int16_t token, const char* rule) {
  ElementDef e{};
  e.kind = kElToken;
  e.token = token;
  e.slot = -1;
  e.rule = rule;
  return e;
}
constexpr ElementDef list_element(int slot, bool numeric, bool optional, const char* rule) {
  ElementDef e{};
  e.kind = kElVarList;
  e.optional = optional ? 1 : 0;
  e.slot = static_cast<int8_t>(slot);
  e.numeric = numeric ? 1 : 0;
  e.rule = rule;
  return e;
}
// The parentheses separate this list from the parametric variables before it. It is optional to
// the parser, but interpret_model refuses a model without smoothing variables with message 33.
constexpr ElementDef smoothing_element() {
  ElementDef e = list_element(kModelSmoothing, true, true, "smoothing variables");
  e.token = kTokLParen;
  e.close = kTokRParen;
  return e;
}
// DESCENDING modifies a single variable and NOTSORTED the list as a whole. BY variables may be
// character, hence numeric is false.
constexpr ElementDef by_element() {
  ElementDef e = list_element(kSlotBy, false, false, "BY variables");
  e.by_groups = 1;
  e.item_modifier = kKwDESCENDING;
  e.list_modifier = kKwNOTSORTED;
  return e;
}

constexpr ElementDef kOptionsOnly[] = {options_element()};
// The elements stand in the order of the syntax. "MODEL y = x (z) / DF=4" puts y in slot 1, x in
// slot 2, z in slot 3 and the number 4 in slot 7.
constexpr ElementDef kModelElements[] = {
    list_element(kModelDependents, true, false, "dependent variables"),
    token_element(kTokEquals, "="),
    list_element(kModelParametric, true, true, "parametric variables"),
    smoothing_element(),
    options_element(kTokSlash),
};
constexpr ElementDef kByElements[] = {by_element()};
// The grammar takes a list here; that FREQ names exactly one variable is enforced by
// interpret_statements with message 74.
constexpr ElementDef kFreqElements[] = {list_element(kSlotFreq, true, false, "FREQ variable")};
constexpr ElementDef kIdElements[] = {list_element(kSlotId, false, false, "ID variables")};
constexpr ElementDef kWeightElements[] = {
    list_element(kSlotWeight, true, false, "WEIGHT variable")};

constexpr DefaultDataSet kProcDefaults[] = {{kSlotData, 0, 0}};
constexpr DefaultDataSet kOutputDefaults[] = {{kOutputOut, 0, 1}};
constexpr DefaultDataSet kScoreDefaults[] = {{kScoreData, 1, 0}};

// Deduces the length from the array type, so a table and its count cannot disagree, and passing a
// bare pointer fails to compile.
template <size_t N>
constexpr int16_t count(const auto(&)[N]) {
  return static_cast<int16_t>(N);
}

// The names are blank-padded to 8 characters, which kind_is trims again when it looks for a node.
// BY, FREQ, ID and WEIGHT have no name, since their lists go to slots of the procedure node.
constexpr StatementDef kStatements[] = {
    {kKwVELMARIK, "VELMARIK", 1, kOptionsOnly, count(kOptionsOnly), kProcOptions,
     count(kProcOptions), kProcDefaults, count(kProcDefaults)},
    {kKwMODEL, "MODEL   ", 0, kModelElements, count(kModelElements), kModelOptions,
     count(kModelOptions), nullptr, 0},
    {kKwOUTPUT, "OUTPUT  ", 0, kOptionsOnly, count(kOptionsOnly), kOutputOptions,
     count(kOutputOptions), kOutputDefaults, count(kOutputDefaults)},
    {kKwSCORE, "SCORE   ", 0, kOptionsOnly, count(kOptionsOnly), kScoreOptions,
     count(kScoreOptions), kScoreDefaults, count(kScoreDefaults)},
    {kKwBY, nullptr, 0, kByElements, count(kByElements), nullptr, 0, nullptr, 0},
    {kKwFREQ, nullptr, 0, kFreqElements, count(kFreqElements), nullptr, 0, nullptr, 0},
    {kKwID, nullptr, 0, kIdElements, count(kIdElements), nullptr, 0, nullptr, 0},
    {kKwWEIGHT, nullptr, 0, kWeightElements, count(kWeightElements), nullptr, 0, nullptr, 0},
};

// Filled by position, so the values must follow the field order of ParseEnv. It points into the
// tables above instead of copying them, and the null pointers at its end are the handles that each
// parse sets in its own copy.
constexpr ParseEnv kTemplate = {
    1,
    kTokEnd + 1,
    kTokEnd,
    1252,
    kKeywords.texts,
    kKeywords.offsets,
    kKeywords.codes,
    kTableEntries,
    kTokenClasses,
    kHiddenAliases,
    count(kHiddenAliases),
    kStatements,
    count(kStatements),
    kMaxSlots,
    39,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

const ParseEnv& parse_env_template() { return kTemplate; }

}  // namespace vm
