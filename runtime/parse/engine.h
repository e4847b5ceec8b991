// The parse engine: applies a grammar given as vm::ParseEnv tables to the
// statements of a step and builds the statement nodes. What it needs of the
// rest of the host (data sets, messages, traces) comes through EngineOps, so
// that it can run on its own in tests and under the fuzzer.
#pragma once
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/grammar_tables.h"
#include "host/statements.h"
#include "runtime/core/session.h"
#include "runtime/dataset/dataset_api.h"

namespace vmh::parse {

// Zero-filled memory for nodes and their lists, released all at once. Blocks
// come from `source` when it is set (the host's step memory, freed when the
// step ends; clear() then only forgets them), else the arena owns them.
class Arena {
 public:
  std::function<void*(size_t)> source;
  void* alloc(size_t size);
  void clear();

 private:
  std::vector<std::unique_ptr<std::max_align_t[]>> blocks_;
  void* block_ = nullptr;
  size_t used_ = 0;   // bytes used in the last block
  size_t avail_ = 0;  // bytes in the last block
};

struct EngineOps {
  // Opens a data set named in a program; null with *error set when it cannot.
  std::function<vm::DataSet*(const DsName&, const DsOptions&, bool output, std::string* error)>
      open;
  // True when `open` logs its own failures (the engine then adds no message).
  bool open_logs_failures = false;
  std::function<int(vm::DataSet*)> var_count;
  std::function<std::string(vm::DataSet*, int)> var_name;
  std::function<bool(vm::DataSet*, int)> var_numeric;
  // Why a character variable is character (the value and line that made it
  // so); may be absent.
  std::function<std::string(vm::DataSet*, int)> var_text_origin;
  std::function<std::string(vm::DataSet*)> display_name;
  std::function<void(vm::DataSet*, const std::vector<int>&, const std::vector<bool>&, bool)> set_by;
  // The default input data set, "LIB.MEMBER"; empty when there is none.
  std::function<std::string()> default_input;
  // Splits such a stored name; split_data_set_name when not set.
  std::function<bool(const std::string&, DsName*)> name_from_text;
  // Issues host message (210, number) with its arguments as texts.
  std::function<void(int number, const std::vector<std::string>& args)> message;
  std::function<void(const std::string&)> trace;
};

struct ParseOutcome {
  vm::StatementNode* first = nullptr;
  int status = 0;  // 0, or 3000 when a statement was refused
  int errors = 0;
};

constexpr int kParseFailed = 3000;

// Trace mode: 2 x syntax trace + semantic trace.
ParseOutcome parse_program(const vm::ParseEnv& env, const std::vector<SourceStatement>& statements,
                           int trace_mode, const EngineOps& ops, Arena* arena);

// Splits "LIB.MEMBER" (or "MEMBER") into a data set name.
DsName split_data_set_name(const std::string& text);

}  // namespace vmh::parse
