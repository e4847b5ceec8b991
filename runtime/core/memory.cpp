// Host memory: the two allocators, pools, message save buffers and the memory
// scopes that free everything a step allocated when it ends. FAILALLOC=N makes
// the N-th counted allocation of a scope fail.
#include "runtime/core/memory.h"

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "runtime/core/host_core.h"

namespace vmh {

namespace {

constexpr uint32_t kBlockMagic = 0x564d424bu;  // live block
constexpr uint32_t kArenaMagic = 0x564d4152u;  // allocator or pool

// Every block is preceded by this header and linked into the list of its
// owner (a pool, or the scope for allocator memory).
struct alignas(16) Block {
  Block* prev;
  Block* next;
  uint32_t magic;
  uint32_t unused;
  size_t size;
};

struct BlockList {
  Block head{&head, &head, 0, 0, 0};
  BlockList() = default;
  BlockList(const BlockList&) = delete;
  BlockList& operator=(const BlockList&) = delete;
  bool empty() const { return head.next == &head; }
  void link(Block* b) {
    b->next = head.next;
    b->prev = &head;
    head.next->prev = b;
    head.next = b;
  }
};

void unlink(Block* b) {
  b->prev->next = b->next;
  b->next->prev = b->prev;
  b->magic = 0;
}

size_t g_live = 0;
size_t g_live_bytes = 0;

// Threads fitting BY groups side by side allocate from their own pools, but
// the block count, the scopes and FAILALLOC's count are shared.
std::recursive_mutex g_memory_mutex;
using Lock = std::lock_guard<std::recursive_mutex>;

void free_all(BlockList& list) {
  while (!list.empty()) {
    Block* b = list.head.next;
    g_live_bytes -= b->size;
    unlink(b);
    std::free(b);
    --g_live;
  }
}

struct Scope;

enum class ArenaKind : uint32_t { Allocator = 1, Pool = 2 };

struct Arena {
  uint32_t magic = kArenaMagic;
  ArenaKind kind;
  BlockList blocks;        // pools only
  Scope* scope = nullptr;  // pools: the scope that destroys it
  explicit Arena(ArenaKind k) : kind(k) {}
};

struct Scope {
  BlockList blocks;           // allocator memory, save buffers, host step memory
  std::vector<Arena*> pools;  // pools created in this scope and not yet destroyed
  long fail_at = 0;
  long count = 0;
};

std::vector<Scope*>& scopes() {
  static std::vector<Scope*> s;
  return s;
}

// Allocations made outside every scope (mcn_main, set-up) live here until the
// process ends.
Scope& base_scope() {
  static Scope s;
  return s;
}

Scope& current() { return scopes().empty() ? base_scope() : *scopes().back(); }

Arena g_step_allocator(ArenaKind::Allocator);
Arena g_run_allocator(ArenaKind::Allocator);

void* block_alloc(BlockList& list, size_t size) {
  if (size > SIZE_MAX - sizeof(Block)) return nullptr;
  auto* b = static_cast<Block*>(std::calloc(1, sizeof(Block) + size));
  if (!b) return nullptr;
  b->magic = kBlockMagic;
  b->size = size;
  list.link(b);
  ++g_live;
  g_live_bytes += size;
  return b + 1;
}

Block* header_of(void* p) { return static_cast<Block*>(p) - 1; }

void block_free(void* p) {
  if (!p) return;
  Block* b = header_of(p);
  if (b->magic != kBlockMagic) {
    log_plain("ERROR: host memory released twice or not allocated by the host");
    return;
  }
  g_live_bytes -= b->size;
  unlink(b);
  std::free(b);
  --g_live;
}

void destroy_pool(Arena* pool) {
  free_all(pool->blocks);
  if (pool->scope) {
    auto& v = pool->scope->pools;
    for (size_t i = 0; i < v.size(); ++i)
      if (v[i] == pool) {
        v.erase(v.begin() + static_cast<long>(i));
        break;
      }
  }
  pool->magic = 0;
  delete pool;
  --g_live;
}

// Counts one allocation of the current scope; false when FAILALLOC says it fails.
bool counted_ok() {
  Scope& s = current();
  ++s.count;
  if (s.fail_at > 0 && s.count == s.fail_at) {
    issue(kHostGroup, msg::kFailAlloc, {vm::arg_int(s.count)});
    error_code_set(kRcOutOfMemory);
    return false;
  }
  return true;
}

void* alloc_in(void* where, size_t size) {
  auto* a = static_cast<Arena*>(where);
  void* p;
  if (a && a->magic == kArenaMagic && a->kind == ArenaKind::Pool) {
    p = block_alloc(a->blocks, size);
  } else {
    p = block_alloc(current().blocks, size);
  }
  if (!p) error_code_set(kRcOutOfMemory);
  return p;
}

}  // namespace

void* step_allocator() { return &g_step_allocator; }
void* run_allocator() { return &g_run_allocator; }

void* svc_mem_alloc(void* allocator, size_t size, int /*flags*/) {
  Lock lock(g_memory_mutex);
  if (!counted_ok()) return nullptr;
  return alloc_in(allocator, size);
}

void* svc_mem_alloc_extra(void* allocator, size_t size, int /*flags*/, void* /*extra*/) {
  Lock lock(g_memory_mutex);
  if (!counted_ok()) return nullptr;
  return alloc_in(allocator, size);
}

void svc_mem_free(void* /*allocator*/, void* p, int /*kind*/, int /*how*/) {
  Lock lock(g_memory_mutex);
  block_free(p);
}

void* svc_pool_create(int /*a*/, int /*block*/, int /*flags*/) {
  Lock lock(g_memory_mutex);
  if (!counted_ok()) return nullptr;
  auto* pool = new (std::nothrow) Arena(ArenaKind::Pool);
  if (!pool) {
    error_code_set(kRcOutOfMemory);
    return nullptr;
  }
  pool->scope = &current();
  current().pools.push_back(pool);
  ++g_live;
  return pool;
}

void svc_pool_destroy(void* pool) {
  Lock lock(g_memory_mutex);
  auto* a = static_cast<Arena*>(pool);
  if (!a) return;
  if (a->magic != kArenaMagic || a->kind != ArenaKind::Pool) {
    log_plain("ERROR: pool_destroy given something that is not a live host pool");
    return;
  }
  destroy_pool(a);
}

// ---- Memory the process may still take -------------------------------------

namespace {

// A number of bytes from a file's first line; -1 when unreadable or "max".
int64_t bytes_in_file(const std::string& path) {
  std::ifstream f(path);
  std::string line;
  if (!f || !std::getline(f, line)) return -1;
  char* end = nullptr;
  const long long v = std::strtoll(line.c_str(), &end, 10);
  return end != line.c_str() && v >= 0 ? static_cast<int64_t>(v) : -1;
}

// The value of a "Name:  123 kB" line of /proc/meminfo in bytes, or -1.
int64_t meminfo_bytes(const char* name) {
  std::ifstream f("/proc/meminfo");
  std::string line;
  const size_t len = std::strlen(name);
  while (std::getline(f, line)) {
    if (line.compare(0, len, name) != 0 || line.size() <= len || line[len] != ':') continue;
    const long long kb = std::strtoll(line.c_str() + len + 1, nullptr, 10);
    return kb >= 0 ? static_cast<int64_t>(kb) * 1024 : -1;
  }
  return -1;
}

// What the process's memory cgroup still allows (v2, else v1), or -1.
int64_t cgroup_room() {
  std::ifstream f("/proc/self/cgroup");
  std::string line;
  while (std::getline(f, line)) {
    // "0::/path" (v2) or "N:memory:/path" (v1).
    const size_t a = line.find(':');
    const size_t b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    const std::string ctrl = line.substr(a + 1, b - a - 1);
    const std::string path = line.substr(b + 1);
    int64_t limit = -1, used = -1;
    if (ctrl.empty()) {
      limit = bytes_in_file("/sys/fs/cgroup" + path + "/memory.max");
      used = bytes_in_file("/sys/fs/cgroup" + path + "/memory.current");
    } else if (ctrl.find("memory") != std::string::npos) {
      limit = bytes_in_file("/sys/fs/cgroup/memory" + path + "/memory.limit_in_bytes");
      used = bytes_in_file("/sys/fs/cgroup/memory" + path + "/memory.usage_in_bytes");
    }
    // v1 reports "no limit" as a number near 2^63.
    if (limit >= 0 && used >= 0 && limit < (int64_t{1} << 60))
      return limit > used ? limit - used : 0;
  }
  return -1;
}

// RLIMIT_AS less the address space in use, or -1 without a limit.
int64_t address_space_room() {
  rlimit rl{};
  if (getrlimit(RLIMIT_AS, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return -1;
  std::ifstream f("/proc/self/statm");
  long long pages = 0;
  if (!(f >> pages)) return -1;
  const int64_t used = static_cast<int64_t>(pages) * sysconf(_SC_PAGESIZE);
  const auto limit = static_cast<int64_t>(rl.rlim_cur);
  return limit > used ? limit - used : 0;
}

// MEMLIMIT=bytes (suffix K, M or G allowed) less the host memory alive now, or -1.
int64_t setting_room() {
  const auto& settings = session().settings;
  const auto it = settings.find("MEMLIMIT");
  if (it == settings.end()) return -1;
  char* end = nullptr;
  double v = std::strtod(it->second.c_str(), &end);
  if (end == it->second.c_str() || !(v >= 0)) return -1;
  if (*end == 'K' || *end == 'k') v *= 1024.0;
  if (*end == 'M' || *end == 'm') v *= 1024.0 * 1024.0;
  if (*end == 'G' || *end == 'g') v *= 1024.0 * 1024.0 * 1024.0;
  const double room = v - static_cast<double>(live_bytes());
  return room > 0 ? static_cast<int64_t>(room) : 0;
}

}  // namespace

int64_t svc_memory_available(const char** what) {
  struct Limit {
    int64_t room;
    const char* what;
  };
  const int64_t avail = meminfo_bytes("MemAvailable");
  const Limit limits[] = {
      {avail >= 0 ? avail : meminfo_bytes("MemFree"), "the memory available on this machine"},
      {cgroup_room(), "the memory limit of the process's control group"},
      {address_space_room(), "the address-space limit of the process (ulimit -v)"},
      {setting_room(), "the host setting MEMLIMIT"},
  };
  int64_t best = -1;
  const char* why = nullptr;
  for (const Limit& l : limits) {
    if (l.room >= 0 && (best < 0 || l.room < best)) {
      best = l.room;
      why = l.what;
    }
  }
  if (what) *what = why;
  return best;
}

// ---- Message save buffers --------------------------------------------------

namespace {
constexpr int kDefaultSaveBuffer = 256;
}

vm::MsgBuffer* svc_msgbuf_alloc(int /*a*/, int size) {
  Lock lock(g_memory_mutex);
  if (size < 0) size = kDefaultSaveBuffer;
  auto* b = static_cast<vm::MsgBuffer*>(block_alloc(current().blocks, sizeof(vm::MsgBuffer)));
  if (!b) {
    error_code_set(kRcOutOfMemory);
    return nullptr;
  }
  b->text = static_cast<char*>(block_alloc(current().blocks, static_cast<size_t>(size) + 1));
  if (!b->text) {
    block_free(b);
    error_code_set(kRcOutOfMemory);
    return nullptr;
  }
  b->capacity = size;
  return b;
}

int svc_msgbuf_resize(vm::MsgBuffer* b, int size) {
  Lock lock(g_memory_mutex);
  if (!b || size < 0) return 1;
  if (size <= b->capacity) return 0;
  auto* t = static_cast<char*>(block_alloc(current().blocks, static_cast<size_t>(size) + 1));
  if (!t) {
    error_code_set(kRcOutOfMemory);
    return 1;
  }
  std::memcpy(t, b->text, static_cast<size_t>(b->capacity));
  block_free(b->text);
  b->text = t;
  b->capacity = size;
  return 0;
}

void svc_msgbuf_reset(vm::MsgBuffer* b) {
  if (b && b->text) std::memset(b->text, 0, static_cast<size_t>(b->capacity) + 1);
}

void svc_msgbuf_free(vm::MsgBuffer* b) {
  Lock lock(g_memory_mutex);
  if (!b) return;
  block_free(b->text);
  block_free(b);
}

// ---- Scopes ----------------------------------------------------------------

void* step_memory(size_t size) {
  Lock lock(g_memory_mutex);
  void* p = block_alloc(current().blocks, size);
  if (!p) throw std::bad_alloc();
  return p;
}

void* host_block(size_t size) {
  Lock lock(g_memory_mutex);
  return block_alloc(current().blocks, size);
}

size_t live_blocks() {
  Lock lock(g_memory_mutex);
  return g_live;
}
size_t live_bytes() {
  Lock lock(g_memory_mutex);
  return g_live_bytes;
}

void scope_begin(long fail_at) {
  Lock lock(g_memory_mutex);
  auto* s = new Scope;
  s->fail_at = fail_at;
  scopes().push_back(s);
}

void scope_end() {
  Lock lock(g_memory_mutex);
  if (scopes().empty()) return;
  Scope* s = scopes().back();
  scopes().pop_back();
  while (!s->pools.empty()) destroy_pool(s->pools.back());
  free_all(s->blocks);
  delete s;
}

// ---- Error code ------------------------------------------------------------

namespace {
std::atomic<int> g_error_code{0};
}
void error_code_set(int code) {
  g_error_code = code;
  // A step that ran out of memory cannot have written complete data sets:
  // the output data sets it closes keep their previous versions.
  if (code == kRcOutOfMemory) session().step_failed_by_host = true;
}
int error_code_current() { return g_error_code; }

}  // namespace vmh
