// Host memory services of the service table (family 30 memory, family 190).
#pragma once
#include <cstddef>
#include <cstdint>

#include "host/types.h"

namespace vmh {

// The two allocator objects of the service table.
void* step_allocator();
void* run_allocator();

void* svc_mem_alloc(void* allocator, size_t size, int flags);
void* svc_mem_alloc_extra(void* allocator, size_t size, int flags, void* extra);
void svc_mem_free(void* allocator, void* p, int kind, int how);
void* svc_pool_create(int a, int block, int flags);
void svc_pool_destroy(void* pool);

vm::MsgBuffer* svc_msgbuf_alloc(int a, int size);
int svc_msgbuf_resize(vm::MsgBuffer* b, int size);
void svc_msgbuf_reset(vm::MsgBuffer* b);
void svc_msgbuf_free(vm::MsgBuffer* b);

// Bytes the process may still obtain: the least of the memory available on the
// machine, what its memory control group still allows, RLIMIT_AS less the
// address space in use and the host setting MEMLIMIT less the host memory
// alive; -1 when none is known. *what (when given) names the limit that binds.
int64_t svc_memory_available(const char** what);

// Uncounted zero-filled memory of the current scope; null when none is left.
void* host_block(size_t size);

// The host's code for the latest service failure (error_code_get).
void error_code_set(int code);
int error_code_current();

}  // namespace vmh
