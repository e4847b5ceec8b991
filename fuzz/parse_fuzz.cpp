// Fuzz target of the statement parse engine: any bytes, cut into statements
// at ';' as the program reader does, go through the scanner and the parser
// with the module's grammar, both traces on and a stand-in data set whose
// variables resolve every list form.
#include <fenv.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/parse/engine.h"
#include "statements/grammar.h"

namespace {

struct StandIn {
  std::vector<std::string> names = {"y", "y2", "x", "x1", "x2", "x3", "g", "name", "f"};
  std::vector<bool> numeric = {true, true, true, true, true, true, false, false, true};
};

StandIn g_data;

vm::DataSet* handle() { return reinterpret_cast<vm::DataSet*>(&g_data); }

const vmh::parse::EngineOps& ops() {
  static const vmh::parse::EngineOps o = [] {
    vmh::parse::EngineOps e;
    e.open = [](const vmh::DsName& n, const vmh::DsOptions&, bool, std::string* err) {
      if (n.member == "missing") {
        *err = "no such data set";
        return static_cast<vm::DataSet*>(nullptr);
      }
      return handle();
    };
    e.var_count = [](vm::DataSet*) { return static_cast<int>(g_data.names.size()); };
    e.var_name = [](vm::DataSet*, int v) { return g_data.names[static_cast<size_t>(v - 1)]; };
    e.var_numeric = [](vm::DataSet*, int v) {
      return static_cast<bool>(g_data.numeric[static_cast<size_t>(v - 1)]);
    };
    e.display_name = [](vm::DataSet*) { return std::string("WORK.A"); };
    e.set_by = [](vm::DataSet*, const std::vector<int>&, const std::vector<bool>&, bool) {};
    e.default_input = [] { return std::string("WORK.A"); };
    e.message = [](int, const std::vector<std::string>&) {};
    e.trace = [](const std::string&) {};
    return e;
  }();
  return o;
}

}  // namespace

// The host parses with the floating-point traps on; so does the fuzzer.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  feenableexcept(FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<vmh::SourceStatement> statements;
  vmh::SourceStatement cur;
  int line = 1, column = 1;
  bool started = false;
  for (size_t i = 0; i < size; ++i) {
    char c = static_cast<char>(data[i]);
    if (c == ';') {
      statements.push_back(cur);
      cur = vmh::SourceStatement();
      started = false;
    } else {
      if (!started) {
        cur.line = line;
        cur.column = column;
        started = true;
      }
      cur.text += c;
    }
    if (c == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  if (started) statements.push_back(cur);
  vmh::parse::Arena arena;
  vmh::parse::parse_program(vm::parse_env_template(), statements, 3, ops(), &arena);
  return 0;
}
