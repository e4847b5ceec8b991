#include "runtime/parse/engine.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include "runtime/core/text.h"
#include "runtime/parse/literals.h"
#include "runtime/parse/scanner.h"
#include "runtime/parse/varlist.h"

namespace vmh::parse {

// ---- Arena -----------------------------------------------------------------

void* Arena::alloc(size_t size) {
  // Rounds the request up to a multiple of the strictest alignment, so that the next pointer
  // handed out is aligned too. With an alignment of 16, a request for 20 bytes takes 32.
  size_t need = (size + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);
  // A request for zero bytes still takes one unit, so two such requests in a row get different
  // addresses.
  if (need == 0) need = alignof(std::max_align_t);
  // What is left of the current block is given up when a request does not fit; earlier pointers
  // stay valid because blocks are not moved or resized.
  if (block_ == nullptr || used_ + need > avail_) {
    size_t bytes = need > 16384 ? need : 16384;
    // Counts in whole max_align_t units, which gives owned blocks the right alignment. A request
    // above 16384 bytes gets a block of its own size.
    size_t n = (bytes + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t);
    if (source) {
      block_ = source(n * sizeof(std::max_align_t));
    } else {
      blocks_.emplace_back(new std::max_align_t[n]);
      block_ = blocks_.back().get();
    }
    // Callers depend on this fill: new_node sets nothing but the kind, and set_name leaves its
    // terminating byte to it.
    std::memset(block_, 0, n * sizeof(std::max_align_t));
    avail_ = n * sizeof(std::max_align_t);
    used_ = 0;
  }
  void* p = static_cast<char*>(block_) + used_;
  used_ += need;
  return p;
}

// Ends the life of everything allocated from the arena's own blocks, including node chains already
// returned. Memory obtained through `source` is merely forgotten here, not released.
void Arena::clear() {
  blocks_.clear();
  block_ = nullptr;
  used_ = avail_ = 0;
}

DsName split_data_set_name(const std::string& text) {
  DsName n;
  size_t dot = text.find('.');
  if (dot == std::string::npos) {
    n.member = text;
  } else {
    n.library = text.substr(0, dot);
    n.member = text.substr(dot + 1);
  }
  n.library = upper(n.library);
  return n;
}

namespace {

// Thrown after a statement error has been reported; the engine goes on with
// the next statement.
struct StatementRefused {};

// Fifteen significant digits hide binary rounding noise, so 0.1 is written as "0.1". The longest
// result, with sign, point and exponent, fits the buffer with room to spare.
std::string format_number(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.15g", v);
  return buf;
}

class Engine {
 public:
  // The trace mode is a bit mask: 2 turns on the syntax trace, 1 the semantic trace, and 3 gives
  // both. The environment and operations are kept by reference and must outlive the engine.
  Engine(const vm::ParseEnv& env, int trace_mode, const EngineOps& ops, Arena* arena)
      : env_(env),
        ops_(ops),
        arena_(arena),
        vocab_(env),
        syn_(trace_mode & 2),
        sem_(trace_mode & 1) {}

  // Parses the statements in order and counts at most one error for each. The chain is handed back
  // when the count is zero, otherwise the caller gets a null pointer and a failed status.
  ParseOutcome run(const std::vector<SourceStatement>& statements) {
    ParseOutcome out;
    std::string why;
    // The table check comes before any parsing because later code indexes slots and copies node
    // kinds without testing them again.
    if (!grammar_ok(&why)) {
      message(199, {why});
      out.status = kParseFailed;
      out.errors = 1;
      return out;
    }
    bool first = true;
    for (const SourceStatement& st : statements) {
      tokens_.clear();
      ScanError serr;
      if (!scan_statement(st.text, st.line, st.column, vocab_, &tokens_, &serr)) {
        message(serr.number, serr.args);
        ++errors_;
        if (first) scratch_procedure();
        first = false;
        continue;
      }
      // The end token alone makes up a null statement. `first` is left as it is, so stray
      // semicolons before the procedure statement do no harm.
      if (tokens_.size() == 1) continue;  // a null statement
      pos_ = 0;
      try {
        statement(first);
      } catch (const StatementRefused&) {
        ++errors_;
      }
      first = false;
    }
    // Reached without errors and without a node when there were no statements, or nothing but null
    // ones.
    if (proc_ == nullptr && errors_ == 0) {
      message(118, {procedure_name()});
      ++errors_;
    }
    out.first = errors_ == 0 ? proc_ : nullptr;
    out.errors = errors_;
    out.status = errors_ > 0 ? kParseFailed : 0;
    return out;
  }

 private:
  // ---- grammar checks ----
  bool grammar_ok(std::string* why) {
    // These checks concern the tables, not the user's program. The first failure stops the check
    // with a reason that goes into message 199.
    if (env_.keyword_texts == nullptr || env_.keyword_offsets == nullptr ||
        env_.keyword_codes == nullptr || env_.statements == nullptr) {
      *why = "missing tables";
      return false;
    }
    // Slots are numbered from 0 up to but not including max_slots, while flags run up to and
    // including max_flags.
    if (env_.max_slots < 1 || env_.max_slots > vm::kMaxSlots || env_.max_flags < 1 ||
        env_.max_flags > 39) {
      *why = "slot or flag range";
      return false;
    }
    int procs = 0;
    for (int i = 0; i < env_.n_statements; ++i) {
      const vm::StatementDef& s = env_.statements[i];
      procs += s.procedure;
      if (s.procedure && s.node_kind == nullptr) {
        *why = "procedure statement without node";
        return false;
      }
      // new_node copies exactly eight bytes of the kind, so a shorter string would be read past
      // its end. Shorter kinds have to be padded, and the traces strip trailing blanks again.
      if (s.node_kind != nullptr && std::strlen(s.node_kind) != 8) {
        *why = "node kind not 8 characters";
        return false;
      }
      for (int e = 0; e < s.n_elements; ++e)
        if (s.elements[e].kind == vm::kElVarList && !slot_ok(s.elements[e].slot)) {
          *why = "slot out of range";
          return false;
        }
      if (!options_ok(s.options, s.n_options, 0)) {
        *why = "option table";
        return false;
      }
      // An entry's slot is used as an array index in defaults(), so it has to be in range even if
      // the default is never applied.
      for (int d = 0; d < s.n_defaults; ++d)
        if (!slot_ok(s.defaults[d].slot) || !flag_ok(s.defaults[d].flag)) {
          *why = "default data set entry";
          return false;
        }
    }
    // Messages name the procedure and scratch_procedure builds its node by searching for this one
    // entry, so none or several would leave them without a definite answer.
    if (procs != 1) {
      *why = "not exactly one procedure statement";
      return false;
    }
    return true;
  }
  bool slot_ok(int slot) const { return slot >= 0 && slot < env_.max_slots; }
  // Flag 0 is allowed and means that no flag is to be set; set_flag skips it.
  bool flag_ok(int flag) const { return flag >= 0 && flag <= env_.max_flags; }
  bool options_ok(const vm::OptionDef* o, int n, int depth) const {
    if (n > 0 && o == nullptr) return false;
    // Levels 0 to 3 may hold options. The limit also ends the recursion for a table that refers
    // back to itself.
    if (n > 0 && depth > 3) return false;
    for (int i = 0; i < n; ++i) {
      if (!flag_ok(o[i].flag) || !flag_ok(o[i].list_flag)) return false;
      // Flags, plots and requests store nothing in a slot themselves, so their slot number is not
      // checked. A number pair needs a second slot as well.
      bool needs_slot = o[i].kind == vm::kValNumber || o[i].kind == vm::kValNumList ||
                        o[i].kind == vm::kValNumPair || o[i].kind == vm::kValName ||
                        o[i].kind == vm::kValInData || o[i].kind == vm::kValOutData ||
                        o[i].kind == vm::kValChoice;
      if (needs_slot && !slot_ok(o[i].slot)) return false;
      if (o[i].kind == vm::kValNumPair && !slot_ok(o[i].slot2)) return false;
      if (!options_ok(o[i].subs, o[i].n_subs, depth + 1)) return false;
      if (!options_ok(o[i].globals, o[i].n_globals, depth + 1)) return false;
    }
    return true;
  }

  // ---- messages and traces ----
  void message(int number, const std::vector<std::string>& args) {
    if (ops_.message) ops_.message(number, args);
  }
  void trace(const std::string& line) {
    if (ops_.trace) ops_.trace(line);
  }
  std::string procedure_name() const {
    for (int i = 0; i < env_.n_statements; ++i)
      if (env_.statements[i].procedure) return vocab_.text(env_.statements[i].keyword);
    return std::string();
  }
  std::string token_name(int code) const {
    std::string t = vocab_.text(code);
    // Relies on the punctuation codes lying together from the left parenthesis to the equals sign;
    // those are quoted in messages, words are not.
    if (code >= vm::kTokLParen && code <= vm::kTokEquals) return "\"" + t + "\"";
    return t;
  }
  // Writes a token the way the user would have typed it, with the suffix that marks dates, times,
  // datetimes and name literals, so a message can be matched with the source.
  std::string shown(const Token& t) const {
    switch (t.code) {
      case vm::kTokEndjb:
        return "\";\"";
      case vm::kTokQs:
        return "'" + t.text + "'";
      case vm::kTokDate:
        return "'" + t.text + "'d";
      case vm::kTokTime:
        return "'" + t.text + "'t";
      case vm::kTokDatetime:
        return "'" + t.text + "'dt";
      case vm::kTokVliteral:
        return "'" + t.text + "'n";
      default:
        return "\"" + t.text + "\"";
    }
  }

  // Reports first and then throws; run() catches the exception and does the counting. Code that
  // calls this must not count the error itself.
  [[noreturn]] void refuse(int number, const std::vector<std::string>& args) {
    message(number, args);
    throw StatementRefused{};
  }
  // Lists everything tried in vain at the current token. Three entries come out as "a, b or c",
  // and an empty list as "nothing more".
  [[noreturn]] void syntax_error() {
    const Token& t = cur();
    std::string exp;
    for (size_t i = 0; i < expected_.size(); ++i) {
      if (i > 0) exp += i + 1 == expected_.size() ? " or " : ", ";
      exp += expected_[i];
    }
    if (exp.empty()) exp = "nothing more";
    refuse(100, {std::to_string(t.line), std::to_string(t.column), shown(t), exp});
  }
  // The same token may be tried by several rules at one position, so duplicates are dropped and
  // the order of the first attempts is kept.
  void expect_text(const std::string& what) {
    for (const std::string& e : expected_)
      if (e == what) return;
    expected_.push_back(what);
  }

  // ---- tokens ----
  const Token& cur() const { return tokens_[pos_]; }
  // Looking past the end gives the last token again, so callers can compare codes without a bounds
  // check.
  const Token& ahead(size_t k) const {
    size_t i = pos_ + k < tokens_.size() ? pos_ + k : tokens_.size() - 1;
    return tokens_[i];
  }
  void shift() {
    if (syn_) {
      const Token& t = cur();
      std::string cls = vocab_.text(t.code);
      std::string line =
          "SYN  " + std::to_string(t.line) + ":" + std::to_string(t.column) + "  shift " + cls;
      // Shows the code the word had as typed when it differs from the one now in use, unless it
      // was a plain name.
      if (t.typed_code != 0 && t.typed_code != t.code && t.typed_code != vm::kTokNamex)
        line += " (as " + vocab_.text(t.typed_code) + ")";
      if (t.code != vm::kTokEndjb) line += "  " + shown(t);
      trace(line);
    }
    // The alternatives collected so far applied to the token just consumed; keeping them would put
    // impossible suggestions into the next syntax error.
    expected_.clear();
    // The position stays on the last token, so cur() is valid even after the end of the statement
    // has been consumed.
    if (pos_ + 1 < tokens_.size()) ++pos_;
  }
  void reduce(const std::string& rule) {
    if (syn_) trace("SYN  reduce " + rule);
  }
  // A failed try is remembered as an expected token, which is how optional items also appear in a
  // later syntax error.
  bool accept(int code) {
    if (cur().code == code) {
      shift();
      return true;
    }
    expect_text(token_name(code));
    return false;
  }
  void expect(int code) {
    if (!accept(code)) syntax_error();
  }
  bool at_number() const {
    int c = cur().code;
    return c == vm::kTokInt || c == vm::kTokNbr || c == vm::kTokDate || c == vm::kTokTime ||
           c == vm::kTokDatetime;
  }
  bool at_name() const { return cur().is_name() || cur().code == vm::kTokVliteral; }
  bool matches(const vm::OptionDef& o, int code) const {
    if (code == 0) return false;
    if (o.keyword == code) return true;
    for (int16_t a : o.aliases)
      if (a != 0 && a == code) return true;
    return false;
  }
  // Finds the option but leaves its keyword unconsumed, so the caller can still report its
  // position; the caller must then shift. On failure all options of the table are added to the
  // expected list.
  const vm::OptionDef* match_option(const vm::OptionDef* opts, int n) {
    for (int i = 0; i < n; ++i)
      if (matches(opts[i], cur().code)) return &opts[i];
    for (int i = 0; i < n; ++i) expect_text(option_shown(opts[i]));
    return nullptr;
  }
  std::string option_shown(const vm::OptionDef& o) const {
    std::string t = vocab_.text(o.keyword);
    if (o.kind != vm::kValFlag && o.kind != vm::kValPlots && o.kind != vm::kValRequest) t += "=";
    return t;
  }

  // ---- nodes ----
  vm::StatementNode* new_node(const char* kind) {
    auto* n = static_cast<vm::StatementNode*>(arena_->alloc(sizeof(vm::StatementNode)));
    std::memcpy(n->kind, kind, 8);
    return n;
  }
  void set_flag(vm::StatementNode* n, int flag) {
    if (flag > 0) vm::node_set_flag(n, flag);
  }
  void set_number(vm::StatementNode* n, int slot, double v) {
    vm::NodeSlot& s = n->slots[slot];
    s.kind = vm::kSlotNumber;
    s.present = 1;
    s.number = v;
  }
  void set_vars(vm::StatementNode* n, int slot, const std::vector<int>& vars) {
    vm::NodeSlot& s = n->slots[slot];
    s.kind = vm::kSlotVarList;
    s.present = 1;
    s.count = static_cast<int32_t>(vars.size());
    if (!vars.empty()) {
      s.vars = static_cast<int32_t*>(arena_->alloc(vars.size() * sizeof(int32_t)));
      for (size_t i = 0; i < vars.size(); ++i) s.vars[i] = vars[i];
    }
  }
  void set_numbers(vm::StatementNode* n, int slot, const std::vector<double>& v) {
    vm::NodeSlot& s = n->slots[slot];
    s.kind = vm::kSlotNumList;
    s.present = 1;
    s.count = static_cast<int32_t>(v.size());
    if (!v.empty()) {
      s.numbers = static_cast<double*>(arena_->alloc(v.size() * sizeof(double)));
      for (size_t i = 0; i < v.size(); ++i) s.numbers[i] = v[i];
    }
  }
  void set_data_set(vm::StatementNode* n, int slot, vm::DataSet* ds) {
    vm::NodeSlot& s = n->slots[slot];
    s.kind = vm::kSlotDataSet;
    s.present = 1;
    s.data_set = ds;
  }
  void set_name(vm::StatementNode* n, int slot, const std::string& text) {
    vm::NodeSlot& s = n->slots[slot];
    s.kind = vm::kSlotName;
    s.present = 1;
    char* p = static_cast<char*>(arena_->alloc(text.size() + 1));
    std::memcpy(p, text.c_str(), text.size() + 1);
    s.name = p;
    s.name_len = static_cast<int32_t>(text.size());
  }

  std::string describe_slot(const vm::NodeSlot& s, int slot_no) {
    std::string d = "slot " + std::to_string(slot_no) + " ";
    switch (s.kind) {
      case vm::kSlotNumber:
        return d + "number " + format_number(s.number);
      case vm::kSlotVarList: {
        d += "variables (" + std::to_string(s.count) + "):";
        for (int i = 0; i < s.count; ++i) {
          // Variable numbers are kept in the slot, so names have to be looked up in the step's
          // data set; without one just "#" and the number are shown.
          std::string name = data_ && ops_.var_name ? ops_.var_name(data_, s.vars[i]) : "";
          d += " " + name + "#" + std::to_string(s.vars[i]);
        }
        return d;
      }
      case vm::kSlotNumList: {
        d += "numbers (" + std::to_string(s.count) + "):";
        // At most 50 values are written, so a range that expands to thousands does not flood the
        // trace.
        for (int i = 0; i < s.count && i < 50; ++i) d += " " + format_number(s.numbers[i]);
        if (s.count > 50) d += " ...";
        return d;
      }
      case vm::kSlotDataSet:
        return d + "data set " + (ops_.display_name ? ops_.display_name(s.data_set) : "");
      case vm::kSlotName:
        return d + "name " + std::string(s.name, s.name_len);
      default:
        return d + "empty";
    }
  }
  void trace_node(const vm::StatementNode* n, const std::string& what) {
    if (!sem_) return;
    std::string flags;
    for (int f = 1; f <= env_.max_flags; ++f)
      if (vm::node_flag(n, f)) flags += (flags.empty() ? "" : " ") + std::to_string(f);
    std::string kind(n->kind, 8);
    while (!kind.empty() && kind.back() == ' ') kind.pop_back();
    trace("SEM  " + what + " node " + kind + ": flags [" + flags + "]");
    for (int s = 0; s < env_.max_slots; ++s)
      if (n->slots[s].kind != vm::kSlotEmpty) trace("SEM    " + describe_slot(n->slots[s], s));
  }

  // ---- statements ----
  // When the step does not start with a valid procedure statement, the later
  // statements are still checked against a node that is never handed back.
  void scratch_procedure() {
    // The node is put in proc_ so that statements which fill the procedure's node have a target.
    // It is never returned, because its callers go on to count an error.
    for (int i = 0; i < env_.n_statements; ++i)
      if (env_.statements[i].procedure) proc_ = last_ = new_node(env_.statements[i].node_kind);
  }

  // Picks the table entry by keyword, runs through its elements and completes the node. Any
  // refusal leaves through an exception, so the steps after the elements see a fully parsed
  // statement.
  void statement(bool first) {
    const Token& kw = cur();
    const vm::StatementDef* def = nullptr;
    // A keyword code of 0 matches nothing. The search does not stop at a hit, so the last entry
    // with the code would win.
    for (int i = 0; i < env_.n_statements; ++i)
      if (env_.statements[i].keyword == kw.code && kw.code != 0) def = &env_.statements[i];
    if (first && (def == nullptr || !def->procedure)) {
      scratch_procedure();
      refuse(118, {procedure_name()});
    }
    // Refuses unknown keywords and also a second procedure statement, which would otherwise
    // replace the chain built so far.
    if (def == nullptr || (def->procedure && !first)) {
      std::string name = kw.code == vm::kTokEndjb ? ";" : kw.text;
      refuse(103, {name, procedure_name(), std::to_string(kw.line), std::to_string(kw.column)});
    }
    def_ = def;
    vm::StatementNode* target;
    // Three cases: the procedure starts the chain, a statement with a node kind gets its own node,
    // and one without fills slots of the procedure's node.
    if (def->procedure) {
      target = proc_ = new_node(def->node_kind);
      last_ = proc_;
    } else if (def->node_kind != nullptr) {
      target = new_node(def->node_kind);
    } else {
      target = proc_;
    }
    shift();
    for (int e = 0; e < def->n_elements; ++e) element(def->elements[e], target);
    if (cur().code != vm::kTokEndjb) syntax_error();
    shift();
    // Defaults wait until the end token has been accepted, so a data set named anywhere in the
    // statement takes precedence and none is opened for a statement with a syntax error.
    defaults(*def, target);
    reduce("statement " + vocab_.text(def->keyword));
    // Linking comes last, so a node of a refused statement never enters the chain. The procedure's
    // node is already its head.
    if (def->node_kind != nullptr && !def->procedure) {
      last_->next = target;
      last_ = target;
    }
    // From here on variable lists can be resolved. If the procedure statement was refused, data_
    // stays null and later lists are checked for syntax alone.
    if (def->procedure) {
      const vm::NodeSlot& ds = proc_->slots[1];
      data_ = ds.kind == vm::kSlotDataSet ? ds.data_set : nullptr;
    }
    trace_node(target, def->node_kind != nullptr ? "built" : vocab_.text(def->keyword) + " fills");
  }

  void element(const vm::ElementDef& el, vm::StatementNode* node) {
    switch (el.kind) {
      case vm::kElToken:
        expect(el.token);
        return;
      case vm::kElVarList: {
        bool opened = false;
        // An optional list may be absent only as a whole: once its opening token has been read,
        // var_list insists on at least one item.
        if (el.token != 0) {
          opened = accept(el.token);
          if (!opened) {
            if (el.optional) return;
            syntax_error();
          }
        }
        var_list(el, node, opened);
        // The closing token is demanded only after a list was read; the early return above skips
        // it together with the list.
        if (el.close != 0) expect(el.close);
        return;
      }
      case vm::kElOptions: {
        // Without the introducing token an optional option part is simply absent. Once it is
        // there, options() reads up to the end of the statement, so nothing can follow this
        // element.
        if (el.token != 0 && !accept(el.token)) {
          if (el.optional) return;
          syntax_error();
        }
        options(def_->options, def_->n_options, node);
        return;
      }
      default:
        syntax_error();
    }
  }

  // ---- variable lists ----
  std::string name_text() {
    if (!at_name()) {
      expect_text("a variable name");
      syntax_error();
    }
    std::string t = cur().text;
    shift();
    return t;
  }

  // Collects the items as written, then resolves them to variable numbers if a data set is known.
  // `opened` says that an introducing token was read, which makes an empty list an error.
  void var_list(const vm::ElementDef& el, vm::StatementNode* node, bool opened) {
    std::vector<VarItem> items;
    bool notsorted = false;
    bool pending_desc = false;
    while (true) {
      int c = cur().code;
      // Both modifiers are tested before names so that their words are not read as variables. This
      // one concerns the whole list and may stand anywhere in it, even more than once.
      if (el.list_modifier != 0 && c == el.list_modifier) {
        shift();
        notsorted = true;
        continue;
      }
      // Applies to the next item alone. A second one in a row is not taken as a modifier and goes
      // on to the name test.
      if (el.item_modifier != 0 && c == el.item_modifier && !pending_desc) {
        shift();
        pending_desc = true;
        continue;
      }
      if (!at_name()) {
        expect_text("a variable name");
        if (el.list_modifier != 0) expect_text(vocab_.text(el.list_modifier));
        if (el.item_modifier != 0 && !pending_desc) expect_text(vocab_.text(el.item_modifier));
        break;
      }
      VarItem it;
      it.descending = pending_desc;
      pending_desc = false;
      if (c == vm::kKw_ALL_) {
        it.kind = ItemKind::AllVars;
        shift();
      } else if (c == vm::kKw_NUMERIC_) {
        it.kind = ItemKind::NumericVars;
        shift();
      } else if (c == vm::kKw_CHARACTER_ || c == vm::kKw_CHAR_) {
        it.kind = ItemKind::CharacterVars;
        shift();
      } else {
        it.first = cur().text;
        shift();
        // What follows the first name decides the kind: "x:" is a prefix, "x1-x5" a numbered list,
        // "a--b" a range, and "a-numeric-b" a range limited to one type.
        if (accept(vm::kTokColon)) {
          it.kind = ItemKind::Prefix;
        } else if (accept(vm::kTokMinus)) {
          if (accept(vm::kTokMinus)) {
            it.kind = ItemKind::Range;
            it.second = name_text();
          } else if ((cur().code == vm::kKwNUMERIC || cur().code == vm::kKwCHARACTER ||
                      cur().code == vm::kKwCHAR) &&
                     ahead(1).code == vm::kTokMinus) {
            it.kind = ItemKind::Range;
            it.filter = cur().code == vm::kKwNUMERIC ? TypeFilter::Numeric : TypeFilter::Character;
            shift();
            shift();
            it.second = name_text();
          } else {
            it.kind = ItemKind::Numbered;
            it.second = name_text();
          }
        }
      }
      items.push_back(it);
    }
    // A modifier was read but no item followed it.
    if (pending_desc) syntax_error();
    if (items.empty() && (!el.optional || opened)) syntax_error();
    reduce(el.rule != nullptr ? el.rule : "variable list");
    bool nodeless = def_->node_kind == nullptr;
    // Such statements share the procedure's node, so a filled slot means the statement has been
    // given before; a second list would overwrite the first.
    if (nodeless && node->slots[el.slot].kind != vm::kSlotEmpty)
      refuse(117, {vocab_.text(def_->keyword)});
    if (items.empty()) return;
    std::vector<int> vars;
    std::vector<bool> descending;
    if (data_ != nullptr) {
      ResolveError err;
      if (!resolve_var_list(items, table(), &vars, &descending, &err)) refuse(err.number, err.args);
      if (el.numeric)
        for (int v : vars)
          if (!table().numeric[static_cast<size_t>(v - 1)])
            refuse(107, {table().names[static_cast<size_t>(v - 1)], vocab_.text(def_->keyword),
                         text_origin(v)});
      // The grouping is passed on after the list has resolved in full, so a refused list does not
      // change the data set's grouping.
      if (el.by_groups && ops_.set_by) ops_.set_by(data_, vars, descending, notsorted);
    }
    // Stored even when there was no data set to resolve against, with a count of 0, so that a
    // repeated statement is still noticed.
    set_vars(node, el.slot, vars);
  }

  // " (the value "abc" on line 7 of FILE is not a number)", or empty.
  std::string text_origin(int v) {
    std::string why = ops_.var_text_origin ? ops_.var_text_origin(data_, v) : std::string();
    return why.empty() ? why : " (" + why + ")";
  }

  const VarTable& table() {
    // The table is built once for a data set and reused by later lists; it is rebuilt when data_
    // points elsewhere. The returned reference is to the engine's own copy.
    if (table_ds_ != data_) {
      table_ = VarTable();
      int n = ops_.var_count ? ops_.var_count(data_) : 0;
      for (int v = 1; v <= n; ++v) {
        table_.names.push_back(ops_.var_name(data_, v));
        table_.numeric.push_back(ops_.var_numeric(data_, v));
      }
      table_.data_set = ops_.display_name ? ops_.display_name(data_) : std::string();
      table_ds_ = data_;
    }
    return table_;
  }

  // ---- options ----
  void options(const vm::OptionDef* opts, int n, vm::StatementNode* node) {
    // Holds table entries rather than words, so an option given once by its keyword and once by an
    // alias counts as given twice.
    std::set<const vm::OptionDef*> given;
    while (cur().code != vm::kTokEndjb) {
      const vm::OptionDef* o = match_option(opts, n);
      if (o == nullptr) {
        expect_text("\";\"");
        syntax_error();
      }
      // Tested before the keyword is consumed, so the message carries the position of the repeated
      // option.
      if (!given.insert(o).second) twice(*o);
      shift();
      value(*o, node);
    }
  }

  [[noreturn]] void twice(const vm::OptionDef& o) {
    refuse(104, {option_shown(o), std::to_string(cur().line), std::to_string(cur().column)});
  }

  double number() {
    bool negative = false;
    // The minus is taken only before a plain number: "-3" gives -3, but a minus before a date or
    // time literal stays in place and is refused.
    if (cur().code == vm::kTokMinus &&
        (ahead(1).code == vm::kTokInt || ahead(1).code == vm::kTokNbr)) {
      negative = true;
      shift();
    }
    if (!at_number()) {
      expect_text("a number");
      syntax_error();
    }
    double v = cur().value;
    shift();
    return negative ? -v : v;
  }

  // Called with the option's keyword already consumed. Values are parsed before the slot and flag
  // are set; plots and requests set their flag first and come back here for their sub-options.
  void value(const vm::OptionDef& o, vm::StatementNode* node) {
    std::string name = vocab_.text(o.keyword);
    switch (o.kind) {
      case vm::kValFlag:
        set_flag(node, o.flag);
        reduce("option " + name);
        return;
      case vm::kValNumber:
        expect(vm::kTokEquals);
        set_number(node, o.slot, number());
        set_flag(node, o.flag);
        reduce("option " + name + "= number");
        return;
      case vm::kValNumList:
        expect(vm::kTokEquals);
        set_numbers(node, o.slot, number_list());
        set_flag(node, o.flag);
        reduce("option " + name + "= number list");
        return;
      case vm::kValNumPair: {
        expect(vm::kTokEquals);
        expect(vm::kTokLParen);
        double a = number();
        // The result is ignored, which makes the comma optional: "(1, 2)" and "(1 2)" give the
        // same pair.
        accept(vm::kTokComma);
        double b = number();
        expect(vm::kTokRParen);
        set_number(node, o.slot, a);
        set_number(node, o.slot2, b);
        set_flag(node, o.flag);
        reduce("option " + name + "= (number, number)");
        return;
      }
      case vm::kValName: {
        expect(vm::kTokEquals);
        if (!cur().is_name()) {
          expect_text("a name");
          syntax_error();
        }
        set_name(node, o.slot, cur().text);
        shift();
        set_flag(node, o.flag);
        reduce("option " + name + "= name");
        return;
      }
      case vm::kValInData:
      case vm::kValOutData:
        expect(vm::kTokEquals);
        set_data_set(node, o.slot, data_set(o.kind == vm::kValOutData));
        set_flag(node, o.flag);
        reduce("option " + name + "= data set");
        return;
      case vm::kValChoice: {
        expect(vm::kTokEquals);
        // The allowed words are the option's sub-entries. What goes into the slot is the number
        // attached to the word found, not the word.
        const vm::OptionDef* c = match_option(o.subs, o.n_subs);
        if (c == nullptr) syntax_error();
        shift();
        set_number(node, o.slot, c->value);
        set_flag(node, o.flag);
        reduce("option " + name + "= " + vocab_.text(c->keyword));
        return;
      }
      case vm::kValPlots:
        plots(o, node);
        return;
      case vm::kValRequest:
        request(o, node);
        return;
      default:
        syntax_error();
    }
  }

  // A parenthesized list of sub-options, or of requests; at least one, at
  // most `max` (0: any number).
  void sub_list(const vm::OptionDef* opts, int n, int max, vm::StatementNode* node) {
    // Each parenthesized list has its own record, so the same sub-option may appear again under
    // another request.
    std::set<const vm::OptionDef*> given;
    int count = 0;
    do {
      const vm::OptionDef* o = match_option(opts, n);
      if (o == nullptr) syntax_error();
      if (!given.insert(o).second) twice(*o);
      shift();
      value(*o, node);
      ++count;
      // Leaving at the limit makes the closing parenthesis the one thing accepted next. With a
      // limit of 1, a second entry is refused as a syntax error.
      if (max > 0 && count >= max) break;
    } while (cur().code != vm::kTokRParen);
    expect(vm::kTokRParen);
  }

  // Takes global options in parentheses, then after an equals sign either one request or a
  // parenthesized list. Both parts may be missing, and the bare keyword then just sets the flag.
  void plots(const vm::OptionDef& o, vm::StatementNode* node) {
    set_flag(node, o.flag);
    if (o.n_globals > 0 && accept(vm::kTokLParen)) {
      sub_list(o.globals, o.n_globals, 0, node);
      reduce("plot global options");
    }
    if (accept(vm::kTokEquals)) {
      // Records that requests were given explicitly, apart from the flag for the option itself.
      set_flag(node, o.list_flag);
      if (accept(vm::kTokLParen)) {
        sub_list(o.subs, o.n_subs, 0, node);
      } else {
        const vm::OptionDef* r = match_option(o.subs, o.n_subs);
        if (r == nullptr) {
          // match_option has listed the single requests; the parenthesis is added by hand because
          // shift() may have cleared its earlier entry or it has yet to be offered here.
          expect_text("\"(\"");
          syntax_error();
        }
        shift();
        value(*r, node);
      }
      reduce("plot requests");
    }
    reduce("option " + vocab_.text(o.keyword));
  }

  void request(const vm::OptionDef& o, vm::StatementNode* node) {
    set_flag(node, o.flag);
    // The limit comes from the request's own entry, and sub_list calls value() again, so requests
    // can nest as deep as the checked tables allow.
    if (o.n_subs > 0 && accept(vm::kTokLParen)) sub_list(o.subs, o.n_subs, o.max_subs, node);
    reduce("plot request " + vocab_.text(o.keyword));
  }

  std::vector<double> number_list() {
    expect(vm::kTokLParen);
    // A second pair of parentheses around the list is allowed; remembering it makes sure that as
    // many are closed as were opened.
    bool extra = accept(vm::kTokLParen);
    std::vector<NumberItem> items;
    do {
      NumberItem it;
      it.from = number();
      // A single value stays an item with no end. "1 to 9 by 2" becomes one item from 1 to 9 with
      // step 2, and BY is looked for only after TO.
      if (accept(vm::kKwTO)) {
        it.is_range = true;
        it.to = number();
        if (accept(vm::kKwBY)) {
          it.has_step = true;
          if (cur().is_name() || cur().code == vm::kKwALT) {
            // The grammar lets a BY step be a name or ALT, but the language
            // gives neither a numeric value (there are no program variables),
            // so such a list cannot be expanded: it is refused, naming the step.
            refuse(112, {cur().text, std::to_string(cur().line), std::to_string(cur().column)});
          }
          it.step = number();
        }
      }
      items.push_back(it);
      reduce("number list item");
      accept(vm::kTokComma);
    } while (cur().code != vm::kTokRParen);
    expect(vm::kTokRParen);
    if (extra) expect(vm::kTokRParen);
    std::vector<double> values;
    std::string why;
    // Expansion waits until the whole list is read, so the position in this message is that of the
    // token after the closing parenthesis.
    if (!expand_number_list(items, &values, &why))
      refuse(113, {why, std::to_string(cur().line), std::to_string(cur().column)});
    reduce("number list (" + std::to_string(values.size()) + " values)");
    return values;
  }

  // ---- data sets ----
  vm::DataSet* data_set(bool output) {
    // The reference stays good after the shift below, since the token vector is not changed while
    // a statement is parsed.
    const Token& t = cur();
    DsName name;
    switch (t.code) {
      case vm::kTokCompound:
        name = split_data_set_name(t.text);
        break;
      case vm::kTokFmt:
        // A name followed by a dot is scanned as a format. "abc." is accepted as member "abc";
        // with digits after the dot it is no data set name.
        if (t.text.back() != '.') {
          expect_text("a data set name");
          syntax_error();
        }
        name.member = t.text.substr(0, t.text.size() - 1);
        break;
      case vm::kTokVliteral:
        name.member = t.text;
        break;
      case vm::kTokQs:
        if (t.text.empty()) {  // '' names no file
          expect_text("a data set name");
          syntax_error();
        }
        name.path = t.text;
        break;
      default:
        if (!t.is_name()) {
          expect_text("a data set name");
          syntax_error();
        }
        name.member = t.text;
    }
    std::string shown_name = t.code == vm::kTokQs ? "'" + t.text + "'" : t.text;
    shift();
    DsOptions opts;
    // The options have to be read before opening, because they are passed to the open call along
    // with the name.
    if (accept(vm::kTokLParen)) data_set_options(&opts, shown_name);
    reduce(output ? "output data set" : "input data set");
    return open(name, opts, output, shown_name);
  }

  vm::DataSet* open(const DsName& name, const DsOptions& opts, bool output,
                    const std::string& shown_name) {
    std::string err;
    vm::DataSet* ds = ops_.open ? ops_.open(name, opts, output, &err) : nullptr;
    if (ds == nullptr) {
      // The opener has already reported the failure, so the statement is given up without a second
      // message; run() still counts it.
      if (ops_.open_logs_failures) throw StatementRefused{};
      if (err.empty()) err = "Data set " + shown_name + " cannot be opened.";
      refuse(115, {err});
    }
    return ds;
  }

  std::vector<std::string> option_names() {
    std::vector<std::string> names;
    while (at_name() && ahead(1).code != vm::kTokEquals) {
      std::string a = cur().text;
      shift();
      if (accept(vm::kTokMinus)) {
        std::string b = name_text();
        if (!numbered_names(a, b, &names)) refuse(108, {std::string(a).append(1, '-').append(b)});
      } else {
        names.push_back(a);
      }
    }
    if (names.empty()) {
      expect_text("a variable name");
      syntax_error();
    }
    return names;
  }

  // DELIMITER='c' (one character; '\t' is a tab) or DELIMITER=TAB.
  char delimiter_value() {
    const Token& t = cur();
    std::string v = t.text;
    if (t.code == vm::kTokQs) {
      // The quoted text holds two characters, a backslash and a t, which are turned into one tab
      // before the length is tested.
      if (v == "\\t") v = "\t";
    } else if (t.is_name() && upper(v) == "TAB") {
      v = "\t";
    } else {
      expect_text("a quoted character or TAB");
      syntax_error();
    }
    // Tested after both spellings of the tab have been converted, and the message shows the text
    // as typed rather than the converted character.
    if (v.size() != 1 || !usable_delimiter(v[0]))
      refuse(122, {t.code == vm::kTokQs ? "'" + t.text + "'" : t.text, std::to_string(t.line),
                   std::to_string(t.column)});
    shift();
    return v[0];
  }

  // DECIMAL=',' or '.', or DECIMAL=COMMA or POINT.
  char decimal_value() {
    const Token& t = cur();
    std::string v = t.text;
    if (t.is_name() && upper(v) == "COMMA") v = ",";
    if (t.is_name() && (upper(v) == "POINT" || upper(v) == "PERIOD")) v = ".";
    if (t.code != vm::kTokQs && !t.is_name()) {
      expect_text("a quoted ',' or '.', COMMA or POINT");
      syntax_error();
    }
    if (v != "," && v != ".")
      refuse(123, {t.code == vm::kTokQs ? "'" + t.text + "'" : t.text, std::to_string(t.line),
                   std::to_string(t.column)});
    shift();
    return v[0];
  }

  void data_set_options(DsOptions* opts, const std::string& ds) {
    std::set<std::string> given;
    do {
      if (!cur().is_name()) {
        expect_text("KEEP=, DROP=, RENAME=, LABEL=, DELIMITER= or DECIMAL=");
        syntax_error();
      }
      std::string opt = upper(cur().text);
      if (opt == "DLM") opt = "DELIMITER";
      if (opt != "KEEP" && opt != "DROP" && opt != "RENAME" && opt != "LABEL" &&
          opt != "DELIMITER" && opt != "DECIMAL")
        refuse(116, {cur().text, ds});
      if (!given.insert(opt).second)
        refuse(104, {opt + "=", std::to_string(cur().line), std::to_string(cur().column)});
      shift();
      expect(vm::kTokEquals);
      if (opt == "KEEP") {
        opts->keep = option_names();
      } else if (opt == "DROP") {
        opts->drop = option_names();
      } else if (opt == "RENAME") {
        expect(vm::kTokLParen);
        do {
          std::string from = name_text();
          expect(vm::kTokEquals);
          std::string to = name_text();
          opts->rename.emplace_back(from, to);
        } while (cur().code != vm::kTokRParen);
        expect(vm::kTokRParen);
      } else if (opt == "DELIMITER") {
        opts->delimiter = delimiter_value();
      } else if (opt == "DECIMAL") {
        opts->decimal = decimal_value();
      } else {
        if (cur().code != vm::kTokQs) {
          expect_text("a quoted string");
          syntax_error();
        }
        opts->label = cur().text;
        opts->has_label = true;
        shift();
      }
    } while (cur().code != vm::kTokRParen);
    // Numbers such as 1,5 cannot stand between commas.
    if (opts->decimal == ',' && opts->delimiter == ',')
      refuse(124, {ds, std::to_string(cur().line), std::to_string(cur().column)});
    expect(vm::kTokRParen);
    reduce("data set options");
  }

  // ---- defaults ----
  void defaults(const vm::StatementDef& def, vm::StatementNode* node) {
    for (int i = 0; i < def.n_defaults; ++i) {
      const vm::DefaultDataSet& d = def.defaults[i];
      // A data set named in the statement has filled the slot and is kept.
      if (node->slots[d.slot].kind != vm::kSlotEmpty) continue;
      if (d.output) {
        // No default is supplied for an output data set: say that nothing is written.
        std::string kind = def.node_kind ? std::string(def.node_kind, 8) : std::string();
        while (!kind.empty() && kind.back() == ' ') kind.pop_back();
        // This is a notice, not a refusal: nothing is added to the error count and the slot stays
        // empty.
        message(121, {kind});
        continue;
      }
      std::string last = ops_.default_input ? ops_.default_input() : std::string();
      // With no default input known, the slot is left empty and no error is raised here.
      if (last.empty()) continue;
      DsName name;
      if (ops_.name_from_text) {
        if (!ops_.name_from_text(last, &name)) continue;
      } else {
        name = split_data_set_name(last);
      }
      // A default that cannot be opened refuses the whole statement, just as a named one would,
      // and its node is then not linked.
      set_data_set(node, d.slot, open(name, DsOptions(), false, last));
      set_flag(node, d.flag);
      if (sem_) trace("SEM  default input data set " + last + " in slot " + std::to_string(d.slot));
    }
  }

  const vm::ParseEnv& env_;
  const EngineOps& ops_;
  Arena* arena_;
  Vocabulary vocab_;
  bool syn_, sem_;
  std::vector<Token> tokens_;
  // Index of the current token; it stays below the size of the token vector.
  size_t pos_ = 0;
  // Descriptions of what was tried at the current token, kept until the next shift or until they
  // are reported.
  std::vector<std::string> expected_;
  const vm::StatementDef* def_ = nullptr;
  vm::StatementNode* proc_ = nullptr;
  vm::StatementNode* last_ = nullptr;
  vm::DataSet* data_ = nullptr;
  // The data set that table_ describes; compared with data_ to tell whether the copy is still
  // current.
  vm::DataSet* table_ds_ = nullptr;
  VarTable table_;
  int errors_ = 0;
};

}  // namespace

// A new engine for each call means that no data set, error count or chain carries over between
// steps. The caller has to keep the arena intact for as long as it uses the returned nodes.
ParseOutcome parse_program(const vm::ParseEnv& env, const std::vector<SourceStatement>& statements,
                           int trace_mode, const EngineOps& ops, Arena* arena) {
  Engine e(env, trace_mode, ops, arena);
  return e.run(statements);
}

}  // namespace vmh::parse
