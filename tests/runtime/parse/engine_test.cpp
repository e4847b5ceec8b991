// The parse engine with the module's grammar over fake data sets: the nodes
// it builds, its syntax and semantic errors, defaults and traces.
#include "runtime/parse/engine.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "statements/grammar.h"
#include "tests/support/statement_text.h"

namespace {

using namespace vmh;
using namespace vmh::parse;

// The engine handles data sets only as vm::DataSet pointers passed between the operations, so a
// FakeDs can travel under that type and be cast back by fake(). The entries of numeric run
// parallel to vars: numeric[i] is the type of vars[i].
struct FakeDs {
  std::string name;
  std::vector<std::string> vars;
  std::vector<bool> numeric;
  bool output = false;
  DsOptions opts;
};

using vmtest::statements;

// Each test drives the engine through EngineOps whose operations are lambdas over this object.
// What the engine asks for is answered from sets, and what it reports is recorded in messages,
// traces, outputs and the by_ fields for the test to check.
class EngineTest : public ::testing::Test {
 protected:
  // The order of A's variables is part of the tests, which expect variable numbers counted from 1:
  // y is 1, y2 is 2, x is 3, x1 to x3 are 4 to 6, g is 7, f is 8, w is 9 and name is 10. Insert a
  // variable anywhere but at the end and those expectations shift. The last two lists must stay
  // the same length.
  EngineTest() {
    add("A", {"y", "y2", "x", "x1", "x2", "x3", "g", "f", "w", "name"},
        {true, true, true, true, true, true, false, true, true, false});
    add("SCOREME", {"x"}, {true});
    ops.open = [this](const DsName& n, const DsOptions& o, bool output, std::string* err) {
      std::string key = n.path.empty() ? n.member : n.path;
      // The key is folded to upper case because sets is keyed that way, so data=a finds "A". The
      // cast to unsigned char is needed since toupper is undefined for negative values other than
      // EOF, which a plain char above 127 may be.
      for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      // An output open succeeds whatever the name, and adds a new record even when the name was
      // opened before. The record has no variables. The unique_ptr keeps its address fixed while
      // the vector grows, so pointers already stored in nodes stay good.
      if (output) {
        auto ds = std::make_unique<FakeDs>();
        ds->name = key;
        ds->output = true;
        ds->opts = o;
        outputs.push_back(std::move(ds));
        return reinterpret_cast<vm::DataSet*>(outputs.back().get());
      }
      auto it = sets.find(key);
      // A name not in sets is the one way an open can fail here: the reason goes to err and the
      // result is null. The null is cast so that all returns of the lambda deduce the same type.
      if (it == sets.end()) {
        *err = "Data set WORK." + key + " does not exist.";
        return static_cast<vm::DataSet*>(nullptr);
      }
      // Options are stored on the shared record, so a second open of the same input replaces those
      // of the first.
      it->second->opts = o;
      return reinterpret_cast<vm::DataSet*>(it->second.get());
    };
    ops.var_count = [](vm::DataSet* d) { return static_cast<int>(fake(d)->vars.size()); };
    // Variable numbers start at 1 and the vectors at 0, hence the subtraction here and in
    // var_numeric. Neither checks the range.
    ops.var_name = [](vm::DataSet* d, int v) { return fake(d)->vars[static_cast<size_t>(v - 1)]; };
    ops.var_numeric = [](vm::DataSet* d, int v) {
      return static_cast<bool>(fake(d)->numeric[static_cast<size_t>(v - 1)]);
    };
    ops.display_name = [](vm::DataSet* d) { return "WORK." + fake(d)->name; };
    // Keeps the BY list as the engine hands it over: variable numbers, a descending mark for each,
    // and the NOTSORTED choice.
    ops.set_by = [this](vm::DataSet*, const std::vector<int>& v, const std::vector<bool>& d,
                        bool ns) {
      by_vars = v;
      by_desc = d;
      by_notsorted = ns;
    };
    // An empty last_written stands for no data set written so far.
    ops.default_input = [this] { return last_written; };
    ops.message = [this](int n, const std::vector<std::string>& args) {
      messages.push_back({n, args});
    };
    ops.trace = [this](const std::string& l) { traces.push_back(l); };
  }

  static FakeDs* fake(vm::DataSet* d) { return reinterpret_cast<FakeDs*>(d); }

  // The name must be given in upper case, because open looks up an upper-cased key. Adding a name
  // again replaces the earlier record and frees it.
  void add(const std::string& name, std::vector<std::string> vars, std::vector<bool> numeric) {
    auto ds = std::make_unique<FakeDs>();
    ds->name = name;
    ds->vars = std::move(vars);
    ds->numeric = std::move(numeric);
    sets[name] = std::move(ds);
  }

  // Clears the arena first, so nodes of an earlier outcome must not be read after the next call.
  // Messages and traces also start afresh, but outputs, the by_ fields and last_written carry over
  // within a test.
  ParseOutcome parse(const std::string& program, int trace_mode = 0) {
    messages.clear();
    traces.clear();
    arena.clear();
    return parse_program(vm::parse_env_template(), statements(program), trace_mode, ops, &arena);
  }

  // Returns 0 when nothing was reported, which no expected message number equals.
  int first_message() const { return messages.empty() ? 0 : messages[0].first; }
  // Ends each argument with '|', so an expected text such as "x4|WORK.A|10|" can pin whole
  // arguments and their order, while a plain word matches anywhere.
  std::string first_text() const {
    std::string t;
    if (!messages.empty())
      for (const auto& a : messages[0].second) t += a + "|";
    return t;
  }

  // Counts from 0 along the next links and gives null past the end, which lets a test prove that a
  // node is the last one.
  static const vm::StatementNode* node(const ParseOutcome& o, int i) {
    const vm::StatementNode* n = o.first;
    while (n && i-- > 0) n = n->next;
    return n;
  }
  // Copies the slot's array into a vector, so that a comparison covers the length as well as the
  // values.
  static std::vector<int> vars(const vm::NodeSlot& s) {
    return std::vector<int>(s.vars, s.vars + s.count);
  }
  static std::vector<double> numbers(const vm::NodeSlot& s) {
    return std::vector<double>(s.numbers, s.numbers + s.count);
  }

  std::map<std::string, std::unique_ptr<FakeDs>> sets;
  // Holds output data sets in the order they were opened; tests rely on this to pick one with
  // front().
  std::vector<std::unique_ptr<FakeDs>> outputs;
  EngineOps ops;
  Arena arena;
  std::string last_written;
  std::vector<std::pair<int, std::vector<std::string>>> messages;
  std::vector<std::string> traces;
  std::vector<int> by_vars;
  std::vector<bool> by_desc;
  bool by_notsorted = false;
};

TEST_F(EngineTest, AFullStepBuildsTheNodes) {
  ParseOutcome o = parse(
      "velmarik data=a plots(only unpack)=(fit(clm) contourfitpanel(obs=outline unpack));\n"
      "  model y y2 = x (x1-x3) / lambda=(0.1 0.2) d=0.5 k=3 df=4 m=2 lambda0=1 alpha=0.1\n"
      "        lognl=((-1, 0)) lognl0=-2 method=fast noint p range=(1, 2);\n"
      "  id name; freq f; weight w; by descending g notsorted;\n"
      "  output out=o pred std resid lclm uclm adiag coef;\n"
      "  score data=scoreme out=s p se lclm uclm;\n");
  ASSERT_EQ(o.status, 0) << first_message() << " " << first_text();
  const vm::StatementNode* proc = node(o, 0);
  // A kind is compared as exactly eight characters, with shorter names padded by blanks, as in
  // "MODEL   ".
  EXPECT_EQ(std::string(proc->kind, 8), "VELMARIK");
  EXPECT_EQ(fake(proc->slots[1].data_set)->name, "A");
  for (int f : {1, 2, 3, 4, 7, 8, 21, 28}) EXPECT_TRUE(vm::node_flag(proc, f)) << f;
  for (int f : {5, 6, 9, 29}) EXPECT_FALSE(vm::node_flag(proc, f)) << f;
  EXPECT_EQ(proc->slots[6].number, 1);  // OBS=OUTLINE on the panel
  // A slot nobody filled keeps the kind kSlotEmpty, which tells it apart from a slot holding the
  // number 0.
  EXPECT_EQ(proc->slots[5].kind, vm::kSlotEmpty);
  // The BY variable g, seventh in A, must arrive twice: in the node's slot and through the set_by
  // operation.
  EXPECT_EQ(vars(proc->slots[0]), std::vector<int>{7});
  EXPECT_EQ(by_desc, std::vector<bool>{true});
  EXPECT_TRUE(by_notsorted);
  EXPECT_EQ(vars(proc->slots[2]), std::vector<int>{9});
  EXPECT_EQ(vars(proc->slots[3]), std::vector<int>{8});
  EXPECT_EQ(vars(proc->slots[4]), std::vector<int>{10});

  const vm::StatementNode* model = node(o, 1);
  EXPECT_EQ(std::string(model->kind, 8), "MODEL   ");
  // The three slots separate the responses y and y2 (1, 2), the plain x (3) and the parenthesised
  // x1-x3, which expands to 4, 5, 6.
  EXPECT_EQ(vars(model->slots[1]), (std::vector<int>{1, 2}));
  EXPECT_EQ(vars(model->slots[2]), std::vector<int>{3});
  EXPECT_EQ(vars(model->slots[3]), (std::vector<int>{4, 5, 6}));
  EXPECT_EQ(numbers(model->slots[4]), (std::vector<double>{0.1, 0.2}));
  // The inner parentheses and the comma of ((-1, 0)) leave no trace: the slot holds a flat list,
  // and the minus sign belongs to its number.
  EXPECT_EQ(numbers(model->slots[11]), (std::vector<double>{-1, 0}));
  // Pairs of slot number and expected value. The last two show RANGE=(1, 2) split over two slots,
  // one for each end.
  const double want[][2] = {{5, 0.5},  {6, 3},   {7, 4},  {8, 2}, {9, 1},
                            {10, 0.1}, {12, -2}, {14, 1}, {15, 2}};
  for (const auto& w : want) {
    EXPECT_EQ(model->slots[static_cast<int>(w[0])].kind, vm::kSlotNumber) << w[0];
    EXPECT_EQ(model->slots[static_cast<int>(w[0])].number, w[1]) << w[0];
  }
  // The name is read with its stored length, not up to a terminator.
  EXPECT_EQ(std::string(model->slots[13].name, model->slots[13].name_len), "fast");
  for (int f : {1, 2, 3}) EXPECT_TRUE(vm::node_flag(model, f));

  // OUTPUT is node 2 although ID, FREQ, WEIGHT and BY stand before it in the program.
  const vm::StatementNode* out = node(o, 2);
  EXPECT_EQ(std::string(out->kind, 8), "OUTPUT  ");
  EXPECT_TRUE(fake(out->slots[1].data_set)->output);
  for (int f = 2; f <= 8; ++f) EXPECT_TRUE(vm::node_flag(out, f)) << f;

  const vm::StatementNode* score = node(o, 3);
  EXPECT_EQ(std::string(score->kind, 8), "SCORE   ");
  EXPECT_EQ(fake(score->slots[1].data_set)->name, "SCOREME");
  for (int f = 1; f <= 6; ++f) EXPECT_TRUE(vm::node_flag(score, f)) << f;
  EXPECT_EQ(node(o, 4), nullptr);  // BY, FREQ, ID and WEIGHT add no node
}

TEST_F(EngineTest, AliasesAndNumberListForms) {
  // Spellings of a list and the numbers they must give. A range without BY steps by 1, so "1 to 3,
  // 5" gives 1, 2, 3, 5. Date and time literals become plain numbers: 2 January 1960 is day 1, and
  // 00:01 is 60 seconds.
  struct {
    const char* model_options;
    std::vector<double> lambda;
  } lists[] = {
      {"lambda=(0.1 0.2)", {0.1, 0.2}},
      {"lambda=((0.1, 0.2))", {0.1, 0.2}},
      {"lambda=(1 to 2 by 0.5)", {1, 1.5, 2}},
      {"lambda=(1 to 3, 5)", {1, 2, 3, 5}},
      {"lambda=('02jan1960'd '00:01't)", {1, 60}},
  };
  for (const auto& l : lists) {
    ParseOutcome o =
        parse(std::string("velmarik data=a; model y = (x) / ") + l.model_options + ";");
    ASSERT_EQ(o.status, 0) << l.model_options << ": " << first_text();
    EXPECT_EQ(numbers(node(o, 1)->slots[4]), l.lambda) << l.model_options;
  }
  // Hidden aliases stand wherever their keyword does.
  ParseOutcome o = parse("velmarik data=a plot=(fitplot diag(unpackpanel) rbys$ );");
  EXPECT_NE(o.status, 0);  // the '$' is not typed
  o = parse(
      "velmarik data=a plot=(fitplot diag(unpackpanel) rbys residualplot(smooth));"
      "model y=(x);");
  ASSERT_EQ(o.status, 0) << first_text();
  for (int f : {1, 2, 8, 9, 22, 20, 11, 24}) EXPECT_TRUE(vm::node_flag(node(o, 0), f)) << f;
}

TEST_F(EngineTest, DefaultInputDataSet) {
  // The default is a two-level name while sets has the key "A", so the lookup works only if the
  // engine splits off WORK before it calls open.
  last_written = "WORK.A";
  ParseOutcome o = parse("velmarik; model y=(x); output pred; score out=s;");
  ASSERT_EQ(o.status, 0) << first_text();
  EXPECT_EQ(fake(node(o, 0)->slots[1].data_set)->name, "A");
  EXPECT_EQ(node(o, 2)->slots[1].kind, vm::kSlotEmpty);  // no default for OUTPUT OUT=
  // SCORE without DATA= falls back on the same default input as the procedure statement.
  EXPECT_EQ(fake(node(o, 3)->slots[1].data_set)->name, "A");
  EXPECT_TRUE(vm::node_flag(node(o, 3), 1));
  EXPECT_TRUE(vm::node_flag(node(o, 3), 2));
  // Without a data set written before, the slot stays empty and lists are not resolved.
  last_written.clear();
  o = parse("velmarik; model y=(x);");
  // With no data set there is no variable table to check y and x against, and the program still
  // parses with status 0.
  ASSERT_EQ(o.status, 0);
  EXPECT_EQ(node(o, 0)->slots[1].kind, vm::kSlotEmpty);
}

TEST_F(EngineTest, DataSetOptionsReachTheDataSetService) {
  ParseOutcome o = parse(
      "velmarik data=a(keep=y x1-x3 drop=g rename=(y=yy x=xx)); model y=(x);"
      "output out=lib.o(label='fit values' dlm=tab); score data=scoreme(delimiter='|') out=c;");
  ASSERT_EQ(o.status, 0) << first_text();
  const DsOptions& in = sets["A"]->opts;
  // The numbered list x1-x3 is spelled out into separate names before the options reach open.
  EXPECT_EQ(in.keep, (std::vector<std::string>{"y", "x1", "x2", "x3"}));
  EXPECT_EQ(in.drop, std::vector<std::string>{"g"});
  ASSERT_EQ(in.rename.size(), 2u);
  EXPECT_EQ(in.rename[1].second, "xx");
  // A delimiter of 0 means that none was given.
  EXPECT_EQ(in.delimiter, 0);
  EXPECT_EQ(sets["SCOREME"]->opts.delimiter, '|');
  // The OUTPUT data set is opened before the one of SCORE OUT=, so it is the front of outputs.
  EXPECT_EQ(outputs.front()->opts.label, "fit values");
  // The keyword TAB arrives as the tab character itself, like a quoted delimiter does.
  EXPECT_EQ(outputs.front()->opts.delimiter, '\t');
}

TEST_F(EngineTest, ErrorsNameWhatIsWrong) {
  // The number is that of the first message and the text a piece of its arguments joined by
  // first_text(). Names in the text keep the program's spelling, except where the fake data set
  // service made the text: "MISSING" is upper case because open folds its key.
  struct {
    const char* program;
    int number;
    const char* text;  // a piece of the message arguments
  } cases[] = {
      {"velmarik data=a; model y=(x) / lambda=0.1;", 100, "\"0.1\"|\"(\""},
      {"velmarik data=a; model y=(x) / lambda=();", 100, "a number"},
      {"velmarik data=a; model y=(x) / bogus=1;", 100, "\"bogus\""},
      {"velmarik data=a; model y=(x) / df=1 df=2;", 104, "DF="},
      {"velmarik data=a plots=(fit fitplot);", 104, "FIT"},
      {"velmarik data=a; model y=(x); output out=o pred p;", 104, "PRED"},
      {"velmarik data=a; model y=(nope);", 105, "nope|WORK.A|10|"},
      // The nearest names of the data set, a swap of two letters counting as one edit.
      {"velmarik data=a; model y=(nmae);", 105, "nmae|WORK.A|10| The nearest names are name."},
      {"velmarik data=a; model y=(x4);", 105, "x4|WORK.A|10| The nearest names are x, x1 and x2."},
      {"velmarik data=a; model name=(x);", 107, "name|MODEL"},
      {"velmarik data=a; model y=(x); freq g;", 107, "g|FREQ"},
      {"velmarik data=a; model y=(x); weight name;", 107, "name|WEIGHT"},
      {"velmarik data=a; model y=(q:);", 106, "q"},
      {"velmarik data=a; model y=(x3-x1);", 108, "x3-x1"},
      {"velmarik data=a; model y=(x3--x1);", 109, "x1|x3"},
      {"velmarik data=a; model y=(x) / lambda=(1 to 2 by alt);", 112, "alt"},
      {"velmarik data=a; model y=(x) / lambda=(1 to 2 by step);", 112, "step"},
      {"velmarik data=a; model y=(x) / lambda=(2 to 1 by 1);", 113, "away"},
      {"velmarik data=a; model y=(x) / df=1e999;", 110, "1e999"},
      {"velmarik data=a; model y=(x) / lambda=('31feb2020'd);", 111, "31feb2020"},
      {"velmarik data=missing;", 115, "MISSING"},
      {"velmarik data='';", 100, "''|a data set name"},
      {"velmarik data=a(firstobs=2);", 116, "firstobs"},
      {"velmarik data=a(delimiter='||');", 122, "'||'|1|"},
      {"velmarik data=a(delimiter='.');", 122, "'.'"},
      {"velmarik data=a(dlm='\"');", 122, "'\"'"},
      {"velmarik data=a(delimiter=semicolon);", 100, "a quoted character or TAB"},
      {"velmarik data=a; model y=(x); class g;", 103, "class|VELMARIK"},
      {"velmarik data=a; model y=(x); velmarik;", 103, "velmarik"},
      {"model y=(x);", 118, "VELMARIK"},
      {"velmarik data=a; model y=(x); by g; by g;", 117, "BY"},
      {"velmarik data=a; model y=(x) / method='fast;", 101, "1|"},
      {"velmarik data=a; model y=(x) / alpha=0.1 @;", 102, "\"@\""},
      {"velmarik data=a; model y=(x) /* open;", 120, ""},
      {"velmarik data=a; model y=();", 100, "a variable name"},
      {"velmarik data=a; model = (x);", 100, "a variable name"},
      {"velmarik data=a plots=contourfit(obs=none unpack);", 100, "\")\""},
      {"velmarik data=a plots=contourfit(obs=sideways);", 100, "OUTLINE"},
      {"velmarik data=a; model y=(x); by descending;", 100, "a variable name"},
      {"velmarik data=a; model y=(x) / range=(1);", 100, "a number"},
      {"velmarik data=a; model abcdefghijabcdefghijabcdefghijabc=(x);", 119, "abcdefghij"},
  };
  for (const auto& c : cases) {
    ParseOutcome o = parse(c.program);
    EXPECT_EQ(o.status, kParseFailed) << c.program;
    // A failed parse hands out no nodes at all, even when the statements before the error were
    // good.
    EXPECT_EQ(o.first, nullptr) << c.program;
    EXPECT_EQ(first_message(), c.number) << c.program << " -> " << first_text();
    EXPECT_NE(first_text().find(c.text), std::string::npos) << c.program << " -> " << first_text();
  }
}

TEST_F(EngineTest, SyntaxErrorsGiveLineAndColumn) {
  // Lines and columns count from 1. On the third line two blanks, the slash, a blank and "lambda="
  // take columns 1 to 11, so the offending 0.1 starts at 12.
  parse("velmarik data=a;\nmodel y=(x)\n  / lambda=0.1;");
  ASSERT_EQ(first_message(), 100);
  EXPECT_EQ(messages[0].second[0], "3");
  EXPECT_EQ(messages[0].second[1], "12");
  // Later statements are still checked after an error.
  parse("velmarik data=a; model y=(x) / df=; output out=o pred pred;");
  // One message comes from the missing DF= value and one from the repeated PRED in the next
  // statement, in program order.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1].first, 104);
}

// Mode 0 traces nothing, mode 1 gives only SEM lines and mode 2 only SYN lines, among them shifts
// and reductions.
TEST_F(EngineTest, TracesFollowTheTraceMode) {
  parse("velmarik data=a; model y=(x);", 0);
  EXPECT_TRUE(traces.empty());
  parse("velmarik data=a; model y=(x);", 2);
  // Without this check an empty trace would pass the loops below unnoticed.
  ASSERT_FALSE(traces.empty());
  bool shift = false, reduce = false, sem = false;
  for (const auto& t : traces) {
    shift |= t.find("SYN") == 0 && t.find("shift") != std::string::npos;
    reduce |= t.find("SYN") == 0 && t.find("reduce") != std::string::npos;
    sem |= t.find("SEM") == 0;
  }
  EXPECT_TRUE(shift && reduce);
  EXPECT_FALSE(sem);
  parse("velmarik data=a; model y=(x);", 1);
  ASSERT_FALSE(traces.empty());
  for (const auto& t : traces) EXPECT_EQ(t.find("SEM"), 0u) << t;
}

TEST_F(EngineTest, ArbitraryBytesNeverCrash) {
  std::string junk;
  // Holds every byte value once, the zero byte included; std::string keeps its length, so the text
  // does not end at that zero.
  for (int i = 0; i < 256; ++i) junk += static_cast<char>(i);
  for (const std::string& p :
       {std::string("velmarik ") + junk, junk, std::string("velmarik data=a; model ") + junk,
        std::string("velmarik data=a plots=((((((("), std::string("velmarik data='"),
        std::string("velmarik data=a; model y=(x) / lambda=((((1)))));")}) {
    ParseOutcome o = parse(p);
    // The inputs are all malformed, so each must come back with an error status instead of being
    // accepted.
    EXPECT_NE(o.status, 0);
  }
}

}  // namespace
