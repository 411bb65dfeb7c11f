/* What the editor adds to wasmtime's C API (src/wasm/capi/src). */
#ifndef ORBIN_CAPI_H
#define ORBIN_CAPI_H

#include <wasmtime.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Adds WASI 0.2 as wasmtime_component_linker_add_wasip2 does, except that a wait in
 * wasi:io/poll (poll, pollable.block) ends at the deadline last armed on the calling thread
 * and then fails the call with the interrupt trap. */
wasmtime_error_t* orbin_component_linker_add_bounded_wasip2(wasmtime_component_linker_t* linker);

/* Every WASI wait the calling thread makes from now on ends at most `milliseconds` from now. */
void orbin_wasi_wait_deadline_arm(uint64_t milliseconds);

/* A total of linear memory shared by the stores limited against it. A store keeps its pool
 * alive; deleting the pool gives up only the caller's hold. */
typedef struct orbin_memory_pool_t orbin_memory_pool_t;
const orbin_memory_pool_t* orbin_memory_pool_new(uint64_t total_bytes);
void orbin_memory_pool_delete(const orbin_memory_pool_t* pool);
/* The bytes the live stores limited against the pool hold. */
uint64_t orbin_memory_pool_used(const orbin_memory_pool_t* pool);

typedef struct orbin_store_limits_t {
  uint64_t memory_bytes;   /* all linear memories of the store together */
  uint64_t table_elements; /* all table elements of the store together */
  uint32_t instances;
  uint32_t tables;
  uint32_t memories;
} orbin_store_limits_t;

/* Limits the store to `limits` and to its share of `pool`; set before the first instantiation.
 * A memory growth past either fails (memory.grow answers -1), as does an instantiation whose
 * memories need more. */
void orbin_store_limit(wasmtime_store_t* store, const orbin_memory_pool_t* pool, const orbin_store_limits_t* limits);

#ifdef __cplusplus
}
#endif

#endif
