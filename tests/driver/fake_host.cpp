/*
 * Builds a table of service functions backed by in-memory state, so the driver can run with no
 * real host behind it. The constructor fills the table and installs it; from then on calls from
 * the driver land in the lambdas here, which reach the current Host through g_host because plain
 * function pointers carry no state. They answer from the fields a test set and append what
 * happened to its vectors. run_step wraps one driver run, catches the jump made when the step
 * ends, and frees the blocks left over.
 */
#include "fake_host.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "driver/steps.h"
#include "host/host.h"

namespace fake {
namespace {

// Set by the constructor and nulled by the destructor, so only one Host may exist at a time.
Host* g_host = nullptr;
// Reset by the constructor but not by run_step, so a second run on the same Host carries on from
// the groups already yielded.
int g_by_seen = 0;

struct Block {
  void* owner;
  void* p;
};
std::vector<Block> g_blocks;
int g_pool_tag = 0;

void* alloc(void* owner, size_t n) {
  Host& h = *g_host;
  // The count moves only while fail_alloc is nonzero. With fail_alloc = 3, calls one and two
  // succeed, the third returns null and records no block, and the fourth succeeds again.
  if (h.fail_alloc && ++h.allocations == h.fail_alloc) return nullptr;
  void* p = std::calloc(1, n);
  g_blocks.push_back({owner, p});
  ++h.live_blocks;
  return p;
}
void release(void* p) {
  // A pointer that is not in the list is ignored.
  for (auto it = g_blocks.begin(); it != g_blocks.end(); ++it)
    if (it->p == p) {
      std::free(p);
      g_blocks.erase(it);
      --g_host->live_blocks;
      return;
    }
}

std::string vfmt(const char* fmt, va_list ap) {
  char buf[1024];
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  return buf;
}

// Returns 0 when found and 1 when not. The text is lent straight from the Host's texts, so that
// vector must not change while a caller holds the pointer.
vm::CoreFamily core = {[](int group, int number, const char** text, int* len) {
                         for (auto& [n, t] : g_host->texts)
                           if (group == 638 && n == number) {
                             *text = t.data();
                             *len = static_cast<int>(t.size());
                             return 0;
                           }
                         return 1;
                       },
                       [](vm::ParseHook, void*) -> void* { return nullptr; }};
// strncasecmp gives 0 for a match; this table's convention is 1 for equal.
vm::TextFamily text = {
    [](const char* a, const char* b, int n) { return strncasecmp(a, b, n) == 0 ? 1 : 0; }, nullptr};
int text_format_fn(char* out, int limit, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  // vsnprintf returns the length the whole text needs, so n can exceed what fitted in limit.
  int n = std::vsnprintf(out, limit, fmt, ap);
  va_end(ap);
  return n;
}
void log_note_fn(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  // The host reads "%1z" as a prefix with no text.
  std::string f = fmt;
  // Must go before formatting, since vsnprintf would try to read the prefix as a conversion.
  if (f.rfind("%1z", 0) == 0) f = f.substr(3);
  g_host->log.push_back("NOTE " + vfmt(f.c_str(), ap));
  va_end(ap);
}
void log_error_fn(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  g_host->log.push_back("ERROR " + vfmt(fmt, ap));
  va_end(ap);
}

vm::StepFamily step = {
    [](int group, int number, int nargs, const vm::MsgArg* args) {
      g_host->messages.push_back({group, number});
      // Only text arguments are kept, copied by explicit length so they need no terminator.
      for (int i = 0; i < nargs; ++i)
        if (args[i].kind == vm::MsgArg::Text)
          g_host->message_args.emplace_back(args[i].text, args[i].length);
    },
    [](void* a, size_t n, int) { return alloc(a, n); },
    [](void* a, size_t n, int, void*) { return alloc(a, n); },
    [](void*, void* p, int, int) { release(p); },
    [](int, int, int) -> void* {
      g_host->trace.push_back("pool_create");
      // A pool is an ordinary 16-byte block, so it counts toward fail_alloc and live_blocks.
      return alloc(&g_pool_tag, 16);
    },
    [](void* pool) {
      g_host->trace.push_back("pool_destroy");
      // Frees the pool's own block only; other blocks stay until released or swept by run_step.
      release(pool);
    },
    text_format_fn, [](const char*, const char**, int*) { return 1; },
    [](int code, int) {
      g_host->end_code = code;
      // Does not return to the caller: control resumes at sigsetjmp in run_step, so end_code has
      // to be stored first.
      siglongjmp(g_host->boundary, 1);
    },
    [](int code) { g_host->trace.push_back("step_fail " + std::to_string(code)); },
    []() { return 1016; }, [](int, int) {}, [](vm::StepContext*, vm::StepRecord*) {},
    [](vm::StepContext*) {}, []() -> int64_t { return 0; }, []() -> int64_t { return 0; },
    []() -> int64_t { return 0; }, [](int, int) {},
    // No parallel BY groups: the driver runs its groups one after another.
    nullptr, nullptr, nullptr, nullptr, nullptr,
    // No memory limit known.
    nullptr};
vm::MsgBufFamily msgbuf = {[](int, int size) -> vm::MsgBuffer* {
                             if (g_host->msgbuf_fails) return nullptr;
                             auto* b = new vm::MsgBuffer{};
                             // A negative size means 64. Capacity excludes the terminator, hence
                             // the extra byte allocated below.
                             b->capacity = size < 0 ? 64 : size;
                             b->text = static_cast<char*>(std::calloc(1, b->capacity + 1));
                             return b;
                           },
                           [](vm::MsgBuffer* b, int size) {
                             // Buffers only grow, and realloc keeps the text already there.
                             if (size > b->capacity) {
                               b->text = static_cast<char*>(std::realloc(b->text, size + 1));
                               b->capacity = size;
                             }
                             return 0;
                           },
                           [](vm::MsgBuffer* b) { b->text[0] = 0; },
                           [](vm::MsgBuffer* b) {
                             std::free(b->text);
                             delete b;
                           }};
vm::LogFamily logf = {log_note_fn, log_error_fn};

vm::DataSet* const kData = reinterpret_cast<vm::DataSet*>(0x10);

vm::DataSetFamily data = [] {
  vm::DataSetFamily f{};
  f.ds_open_read = [](vm::DataSet*) {
    g_host->trace.push_back("ds_open_read");
    return 0;
  };
  f.ds_bind_open = [](vm::Binding*) {
    g_host->trace.push_back("ds_bind_open");
    return 0;
  };
  f.ds_bind_close = [](vm::Binding*) {
    g_host->trace.push_back("ds_bind_close");
    return 0;
  };
  f.ds_out_close = [](vm::OutDefinition*) {
    g_host->trace.push_back("ds_out_close");
    return 0;
  };
  f.ds_by_next = [](vm::DataSet*) {
    // With groups = 2, two calls return 1 and trace "group 1" and "group 2"; the third returns 0.
    if (g_by_seen >= g_host->groups) return 0;
    ++g_by_seen;
    g_host->trace.push_back("group " + std::to_string(g_by_seen));
    return 1;
  };
  f.ds_check_score_data = [](vm::DataSet*, vm::DataSet* score) {
    // A SCORE handle is 0x100 plus its index, so 0x102 reads score_check[2]. A lower address wraps
    // to a huge index and gets 0, like any index past the end.
    size_t i = reinterpret_cast<uintptr_t>(score) - 0x100;
    return i < g_host->score_check.size() ? g_host->score_check[i] : 0;
  };
  f.ds_attr_get = [](vm::DataSet*, int code, void* out, int size) -> int64_t {
    // The value is a 2-byte length followed by 8 characters without a terminator, 10 bytes in all.
    if (code == vm::kDsAttrNameText && size >= 10) {
      uint16_t len = 8;
      std::memcpy(out, &len, 2);
      std::memcpy(static_cast<char*>(out) + 2, "WORK.PTS", 8);
    }
    return 0;
  };
  return f;
}();

vm::OdsStringFamily ods_strings = [] {
  vm::OdsStringFamily f{};
  f.tmpl_store_get = [](int) -> vm::Object* { return nullptr; };
  return f;
}();
vm::OdsFamily ods = {[](vm::Object** root, int) -> vm::Object* {
  *root = nullptr;
  return nullptr;
}};

uint8_t upper[256];

}  // namespace

Host& current() { return *g_host; }

Host::Host() {
  g_host = this;
  g_by_seen = 0;
  for (int i = 0; i < 256; ++i) upper[i] = static_cast<uint8_t>(std::toupper(i));
  table.family[vm::kFamCore] = &core;
  table.family[vm::kFamText] = &text;
  table.family[vm::kFamStep] = &step;
  table.family[vm::kFamMsgBuf] = &msgbuf;
  table.family[vm::kFamLog] = &logf;
  table.family[vm::kFamDataSet] = &data;
  table.family[vm::kFamOdsString] = &ods_strings;
  table.family[vm::kFamOds] = &ods;
  // Only the addresses matter: alloc records the owner without dereferencing it.
  static int step_alloc_tag, run_alloc_tag;
  table.step_allocator = &step_alloc_tag;
  table.run_allocator = &run_alloc_tag;
  table.context = &context;
  table.upper = upper;
  vm::host_install(&table, this);
}

Host::~Host() {
  // Message buffers are not in g_blocks, so the sweep below would miss this one.
  if (context.save_buffer) msgbuf.msgbuf_free(context.save_buffer);
  for (auto& b : g_blocks) std::free(b.p);
  g_blocks.clear();
  g_host = nullptr;
}

int Host::run_step() {
  // sigsetjmp yields 0 at first and 1 after the jump, so the driver is not entered twice and both
  // exits reach the cleanup.
  if (sigsetjmp(boundary, 1) == 0) {
    vm::run_step(steps, nullptr);
  }
  // The host frees what is left of the step's memory when the step ends.
  for (auto& b : g_blocks) std::free(b.p);
  // release has already subtracted what it freed: 5 allocated and 3 released leaves 2 to take off
  // here, before the list is cleared.
  live_blocks -= static_cast<long>(g_blocks.size());
  g_blocks.clear();
  // Still -1 if no run has called step_end.
  return end_code;
}

bool Host::traced(const std::string& s) const {
  // Compares whole entries, so "group 1" does not match "group 10".
  for (auto& t : trace)
    if (t == s) return true;
  return false;
}
bool Host::issued(int number) const {
  for (auto& m : messages)
    if (m.first == 638 && m.second == number) return true;
  return false;
}

}  // namespace fake
