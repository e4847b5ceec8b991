// The parse call: builds the parse environment from the grammar template,
// makes the two callback handles and the scanner, and runs the host's parser
// over the current step with the trace mode of the step record.
#include "host/host.h"
#include "statements/grammar.h"

namespace vm {

int parse_hook_a(void*, int, void*) { return 0; }
int parse_hook_b(void*, int, void*) { return 0; }

int parse_step_statements(StepRecord* step) {
  auto* env = static_cast<ParseEnv*>(
      mem_alloc(g_services->step_allocator, sizeof(ParseEnv), kFlagsParseEnv));
  if (env == nullptr) {
    msg_issue(kGroup, 45);  // every allocation failure names its cause
    step_end(kRcMemory, 0);
  }
  *env = parse_env_template();
  env->callback_a = parse_make_callback(parse_hook_a, g_host_opaque);
  env->callback_b = parse_make_callback(parse_hook_b, g_host_opaque);
  if (env->callback_a == nullptr || env->callback_b == nullptr) {
    msg_issue(129, 54);
    step_end(kRcUnusable, 0);
  }
  env->scanner = fam<ParserFamily>(kFamParser)->parse_get_scanner();
  int trace_mode = 2 * (step->syntax_trace != 0 ? 1 : 0) + (step->semantic_trace != 0 ? 1 : 0);
  return fam<ParserFamily>(kFamParser)->parse_statements(env, step, trace_mode, 0, 0, 0);
}

}  // namespace vm
