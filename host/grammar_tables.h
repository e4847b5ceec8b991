// The statement grammar as data: token codes, the keyword vocabulary with its
// aliases, the statements with their syntax elements, and the options with
// their value kinds and the request flags and node slots they fill. The module
// carries these tables and hands them to the host's parse engine inside a
// ParseEnv; the engine applies whatever grammar it is given in this form.
#pragma once
#include <cstdint>

namespace vm {

// Token codes: 1-19 token classes, 20-26 punctuation, 27-125 keywords, 126 end.
enum TokenCode : int16_t {
  kTokEndjb = 1,      // end of statement
  kTokNamex = 2,      // name
  kTokQs = 3,         // quoted string
  kTokInt = 4,        // integer
  kTokNbr = 5,        // number
  kTokCompound = 6,   // two-level name
  kTokFmt = 7,        // format-like name ("name.")
  kTokDate = 8,       // 'ddmmmyyyy'd
  kTokTime = 9,       // 'hh:mm:ss't
  kTokDatetime = 10,  // 'ddmmmyyyy:hh:mm:ss'dt
  kTokMissing = 11,   // missing-value literal
  kTokVliteral = 12,  // name literal 'text'n
  kTokCatname = 13,   // name of three or more levels
  kTokZebds = 14,     // data set reference
  kTokReserved1 = 15,
  kTokReserved5 = 19,
  kTokLParen = 20,
  kTokRParen = 21,
  kTokComma = 22,
  kTokMinus = 23,
  kTokSlash = 24,
  kTokColon = 25,
  kTokEquals = 26,
  kTokFirstKeyword = 27,
  kTokLastKeyword = 125,
  kTokEnd = 126,  // "$$$": end of input
};
constexpr int kTokenClasses = 19;
constexpr int kTableEntries = 126;

// The keywords in ascending byte order, which gives their token codes. A
// trailing '$' marks a hidden alias: the '$' is not typed.
// clang-format off
#define VM_KEYWORDS(X) \
  X(ADIAG, "ADIAG") \
  X(ALL, "ALL") \
  X(ALPHA, "ALPHA") \
  X(ALT, "ALT") \
  X(BY, "BY") \
  X(CERTIFIED, "CERTIFIED") \
  X(CHAR, "CHAR") \
  X(CHARACTER, "CHARACTER") \
  X(CLM, "CLM") \
  X(COEF, "COEF") \
  X(CONTOURFIT, "CONTOURFIT") \
  X(CONTOURFITPANEL, "CONTOURFITPANEL") \
  X(CRITERION, "CRITERION") \
  X(CRITERIONPLOT_, "CRITERIONPLOT$") \
  X(D, "D") \
  X(DATA, "DATA") \
  X(DESCENDING, "DESCENDING") \
  X(DF, "DF") \
  X(DIAG_, "DIAG$") \
  X(DIAGNOSTICS, "DIAGNOSTICS") \
  X(DIAGNOSTICSPANEL_, "DIAGNOSTICSPANEL$") \
  X(DISTANCE, "DISTANCE") \
  X(EXACT, "EXACT") \
  X(FIT, "FIT") \
  X(FITPANEL, "FITPANEL") \
  X(FITPLOT_, "FITPLOT$") \
  X(FREQ, "FREQ") \
  X(GRADIENT, "GRADIENT") \
  X(ID, "ID") \
  X(K, "K") \
  X(LAMBDA, "LAMBDA") \
  X(LAMBDA0, "LAMBDA0") \
  X(LCLM, "LCLM") \
  X(LOGNL, "LOGNL") \
  X(LOGNL0, "LOGNL0") \
  X(LOGNLAMBDA, "LOGNLAMBDA") \
  X(LOGNLAMBDA0, "LOGNLAMBDA0") \
  X(LOGNLMBD, "LOGNLMBD") \
  X(LOGNLMBD0, "LOGNLMBD0") \
  X(M, "M") \
  X(METHOD, "METHOD") \
  X(MODEL, "MODEL") \
  X(NOINT, "NOINT") \
  X(NONE, "NONE") \
  X(NOPATH, "NOPATH") \
  X(NOTSORTED, "NOTSORTED") \
  X(NUMERIC, "NUMERIC") \
  X(OBS, "OBS") \
  X(OBSBYPRED_, "OBSBYPRED$") \
  X(OBSERVATIONS_, "OBSERVATIONS$") \
  X(OBSERVEDBYPREDICTED, "OBSERVEDBYPREDICTED") \
  X(OBYP_, "OBYP$") \
  X(ONLY, "ONLY") \
  X(OUT, "OUT") \
  X(OUTLINE, "OUTLINE") \
  X(OUTLINEGRADIENT, "OUTLINEGRADIENT") \
  X(OUTPUT, "OUTPUT") \
  X(P, "P") \
  X(PLOT_, "PLOT$") \
  X(PLOTS, "PLOTS") \
  X(PRED, "PRED") \
  X(PREDICTED, "PREDICTED") \
  X(QQ, "QQ") \
  X(QQPLOT, "QQPLOT") \
  X(R, "R") \
  X(RANGE, "RANGE") \
  X(RBYP_, "RBYP$") \
  X(RBYS_, "RBYS$") \
  X(RESID, "RESID") \
  X(RESIDBYPRED_, "RESIDBYPRED$") \
  X(RESIDBYSMT_, "RESIDBYSMT$") \
  X(RESIDHIST, "RESIDHIST") \
  X(RESIDUAL, "RESIDUAL") \
  X(RESIDUALBYPREDICTED, "RESIDUALBYPREDICTED") \
  X(RESIDUALBYSMOOTH, "RESIDUALBYSMOOTH") \
  X(RESIDUALHISTOGRAM, "RESIDUALHISTOGRAM") \
  X(RESIDUALPANEL_, "RESIDUALPANEL$") \
  X(RESIDUALPLOT_, "RESIDUALPLOT$") \
  X(RESIDUALS, "RESIDUALS") \
  X(RF, "RF") \
  X(RFPLOT, "RFPLOT") \
  X(RHIST, "RHIST") \
  X(SCORE, "SCORE") \
  X(SCOREPANEL, "SCOREPANEL") \
  X(SCOREPLOT_, "SCOREPLOT$") \
  X(SE_, "SE$") \
  X(SELECT, "SELECT") \
  X(SMOOTH, "SMOOTH") \
  X(STD, "STD") \
  X(TO, "TO") \
  X(UCLM, "UCLM") \
  X(UNPACK, "UNPACK") \
  X(UNPACKPANEL_, "UNPACKPANEL$") \
  X(VELMARIK, "VELMARIK") \
  X(WEIGHT, "WEIGHT") \
  X(_ALL_, "_ALL_") \
  X(_CHARACTER_, "_CHARACTER_") \
  X(_CHAR_, "_CHAR_") \
  X(_NUMERIC_, "_NUMERIC_")
// clang-format on

enum Keyword : int16_t {
  kKwBefore = kTokFirstKeyword - 1,
#define VM_KW_ENUM(id, text) kKw##id,
  VM_KEYWORDS(VM_KW_ENUM)
#undef VM_KW_ENUM
      kKwAfter
};
static_assert(static_cast<int>(kKwAfter) == static_cast<int>(kTokEnd),
              "the keywords fill token codes 27 to 125");

// A hidden alias and the keyword it stands for wherever that keyword may stand.
struct KeywordAlias {
  int16_t alias;
  int16_t main;
};

// What follows an option keyword.
enum ValueKind : uint8_t {
  kValFlag = 0,  // the keyword alone sets `flag`
  kValNumber,    // = number                         -> slot
  kValNumList,   // = (numbers), TO/BY ranges         -> slot
  kValNumPair,   // = (number, number)                -> slot, slot2
  kValName,      // = name                            -> slot
  kValInData,    // = input data set                  -> slot
  kValOutData,   // = output data set                 -> slot
  kValChoice,    // = one keyword of `subs`; its value -> slot (as a number)
  kValPlots,     // [(globals ...)] [= request | = (request ...)]
  kValRequest,   // a request of a list: keyword [(sub-option ...)]
};

struct OptionDef {
  int16_t keyword;        // main keyword
  int16_t aliases[3];     // further keywords naming the same option; 0 ends
  uint8_t kind;           // ValueKind
  uint8_t flag;           // request flag set when given (0: none)
  int8_t slot;            // slot filled (-1: none)
  int8_t slot2;           // second slot of kValNumPair (-1: none)
  int16_t value;          // entries of a kValChoice list: the value stored
  uint8_t min_subs;       // kValRequest: sub-options required in parentheses
  uint8_t max_subs;       // kValRequest: at most this many (0: any number)
  uint8_t list_flag;      // kValPlots: flag set when requests are given
  const OptionDef* subs;  // requests, sub-options or choices
  int16_t n_subs;
  const OptionDef* globals;  // kValPlots: global options in parentheses
  int16_t n_globals;
};

// One element of a statement's syntax, in order.
enum ElementKind : uint8_t {
  kElToken = 0,  // the punctuation `token`
  kElVarList,    // a variable list
  kElOptions,    // the statement's options, in any order, to the end of the statement
};

struct ElementDef {
  uint8_t kind;           // ElementKind
  uint8_t optional;       // 1: may be left out
  int16_t token;          // kElToken: the token; else a token opening the element (0: none)
  int16_t close;          // token closing the element (0: none)
  int8_t slot;            // kElVarList: slot filled
  uint8_t numeric;        // kElVarList: character variables refused
  uint8_t by_groups;      // kElVarList: the list forms the BY groups of the input set
  int16_t item_modifier;  // keyword allowed before an item (0: none)
  int16_t list_modifier;  // keyword allowed anywhere in the list (0: none)
  const char* rule;       // name shown in traces and errors
};

// A data set the host supplies at the end of a statement when the slot is empty.
struct DefaultDataSet {
  int8_t slot;
  uint8_t flag;    // flag set with it (0: none)
  uint8_t output;  // 1: an output data set is asked for
};

struct StatementDef {
  int16_t keyword;
  const char* node_kind;  // 8 blank-padded characters; null: fills the procedure node
  uint8_t procedure;      // opens the step; its node is first
  const ElementDef* elements;
  int16_t n_elements;
  const OptionDef* options;  // of the kElOptions element
  int16_t n_options;
  const DefaultDataSet* defaults;
  int16_t n_defaults;
};

// The parse environment handed to parse_statements: a fixed header, the
// grammar tables, and the handles the module makes for each parse.
struct ParseEnv {
  int32_t version;            // 1
  int32_t first_nonterminal;  // 127
  int32_t n_terminals;        // 126
  int32_t code_page;          // 1252
  // Keyword table: entries in token-code order (codes 1 to 126), each a length
  // byte followed by the text; offsets of the entries and their token codes.
  const uint8_t* keyword_texts;
  const int16_t* keyword_offsets;
  const int16_t* keyword_codes;
  int32_t n_keyword_entries;  // 126
  int32_t n_token_classes;    // 19: entries before the punctuation
  const KeywordAlias* hidden_aliases;
  int32_t n_hidden_aliases;
  const StatementDef* statements;
  int32_t n_statements;
  int32_t max_slots;  // slots numbered 0 .. max_slots-1
  int32_t max_flags;  // flags numbered 1 .. max_flags
  // Filled by the module before each parse.
  void* callback_a;
  void* callback_b;
  void* scanner;
};

}  // namespace vm
