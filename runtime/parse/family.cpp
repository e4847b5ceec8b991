// The statement parser family of the service table: runs the parse engine
// over the current step's statements with the host's data sets, catalog and
// log. Nodes live in an arena that is released when the step ends.
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "runtime/core/host_core.h"
#include "runtime/core/session.h"
#include "runtime/core/text.h"
#include "runtime/dataset/dataset_api.h"
#include "runtime/parse/engine.h"
#include "runtime/parse/parse_host.h"

namespace vmh {
namespace {

// Nodes are step memory of the host: freed when the step ends.
parse::Arena& arena() {
  static parse::Arena a;
  // The source is attached on the first call only, so the engine takes its blocks from step_memory
  // from the very first node on.
  if (!a.source) a.source = [](size_t n) { return step_memory(n); };
  return a;
}

std::string substitute(const std::string& fmt, const std::vector<std::string>& args) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] != '%') {
      out += fmt[i];
      continue;
    }
    if (i + 1 < fmt.size() && fmt[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    // Skip flags, width and precision up to the conversion letter.
    size_t j = i + 1;
    while (j < fmt.size() && std::string("-+ #0123456789.l").find(fmt[j]) != std::string::npos) ++j;
    // No conversion letter follows up to the end of the format, so the rest is copied as it
    // stands, percent sign included.
    if (j >= fmt.size()) {
      out += fmt.substr(i);
      break;
    }
    out += next < args.size() ? cut_for_message(args[next]) : std::string();
    ++next;
    i = j;
  }
  return out;
}

// The address of the static is the handle: non-null and the same on each call. The integer itself
// carries no meaning here.
void* scanner_handle() {
  static int scanner_identity = 0;
  return &scanner_identity;
}

// Clears the arena before anything else, so the statement list of an earlier parse must not be
// used after this call. The result goes both to the step record and to the return value.
int parse_statements(const vm::ParseEnv* env, vm::StepRecord* step, int trace_mode, int, int, int) {
  release_parse_memory();
  parse::ParseOutcome out;
  if (env == nullptr) {
    host_parse_message(199, {"no parse environment"});
    out.status = parse::kParseFailed;
  } else {
    try {
      out = parse::parse_program(*env, session().step_statements, trace_mode, host_engine_ops(),
                                 &arena());
    } catch (const std::bad_alloc&) {
      // An empty outcome goes into the step record, so it holds no pointer into a half-built list.
      out = parse::ParseOutcome();
      out.status = kRcOutOfMemory;
    }
  }
  // Without a step record the caller gets the status alone, and the node list is not handed on.
  if (step != nullptr) {
    step->statements = out.first;
    step->parse_status = static_cast<int16_t>(out.status);
  }
  return out.status;
}

const vm::ParserFamily kFamily = {scanner_handle, parse_statements};

}  // namespace

// When the catalog has no text for the number, the arguments are strung together instead: 199
// would read "Statement error no parse environment."
void host_parse_message(int number, const std::vector<std::string>& args) {
  Severity sev = Severity::Error;
  const std::string* text = catalog_text(210, number, &sev);
  std::string line;
  if (text != nullptr) {
    line = substitute(*text, args);
  } else {
    line = "Statement error";
    for (const std::string& a : args) line += " " + a;
    line += ".";
  }
  log_line(sev, 210, number, line);
}

const parse::EngineOps& host_engine_ops() {
  // Built once, on first use. The lambdas capture nothing and reach the session when they are
  // called.
  static const parse::EngineOps ops = [] {
    parse::EngineOps o;
    o.open = [](const DsName& n, const DsOptions& opts, bool output, std::string* err) {
      return output ? open_output(n, opts, err) : open_input(n, opts, err);
    };
    o.open_logs_failures = true;
    o.var_count = [](vm::DataSet* ds) { return ds_variable_count(ds); };
    o.var_name = [](vm::DataSet* ds, int v) { return ds_variable_name(ds, v); };
    o.var_numeric = [](vm::DataSet* ds, int v) { return ds_variable_numeric(ds, v); };
    o.var_text_origin = [](vm::DataSet* ds, int v) { return ds_variable_text_origin(ds, v); };
    o.display_name = [](vm::DataSet* ds) { return ds_display_name(ds); };
    o.set_by = [](vm::DataSet* ds, const std::vector<int>& vars, const std::vector<bool>& desc,
                  bool notsorted) { ds_set_by(ds, vars, desc, notsorted); };
    // Read at each call, so a data set written between two statements or steps is picked up as
    // soon as last_written changes.
    o.default_input = [] { return session().last_written; };
    o.name_from_text = [](const std::string& text, DsName* name) {
      return ds_name_from_text(text, name);
    };
    o.message = host_parse_message;
    o.trace = [](const std::string& line) { log_plain(line); };
    return o;
  }();
  return ops;
}

void release_parse_memory() { arena().clear(); }

const vm::ParserFamily* parser_family() { return &kFamily; }

}  // namespace vmh
