/* What the editor adds to wasmtime's C API (src/wasm/capi/src). */
#ifndef ORBIN_CAPI_H
#define ORBIN_CAPI_H

#include <stdbool.h>
#include <stddef.h>
#include <wasmtime.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The engine of the editor's extensions (the component model and epoch interruption): the
 * editor and its compiler process both make theirs here, so what one serializes the other can
 * deserialize. */
wasm_engine_t* orbin_engine_new(void);

/* The number of function bodies the core modules of a component hold (nested ones included),
 * read without compiling; false when the bytes do not read as a component or module. */
bool orbin_component_function_count(const uint8_t* bytes, size_t length, uint64_t* functions);

/* Adds WASI 0.2 as wasmtime_component_linker_add_wasip2 does, except that a wait in
 * wasi:io/poll (poll, pollable.block) or in a blocking function of wasi:io/streams
 * (blocking-read, blocking-skip, blocking-write-and-flush, blocking-write-zeroes-and-flush,
 * blocking-flush, blocking-splice) ends at the deadline last armed on the calling thread and
 * then fails the call with the interrupt trap. */
wasmtime_error_t* orbin_component_linker_add_bounded_wasip2(wasmtime_component_linker_t* linker);

/* Every WASI wait the calling thread makes from now on ends at most `milliseconds` from now. */
void orbin_wasi_wait_deadline_arm(uint64_t milliseconds);

/* Gives the store of `context` its WASI context: what wasi_config_new configures (no arguments,
 * environment, folders or sockets, an empty standard input), except that the standard output
 * (stream 1) and error (stream 2) go to `sink`, which is handed each write at once, on the thread
 * running the guest; a write never waits. `finalizer`, when not null, is called with `data` once
 * the store has gone (or at once, when an error is answered). */
typedef void (*orbin_output_sink_t)(void* data, uint32_t stream, const uint8_t* bytes, size_t length);
wasmtime_error_t* orbin_context_set_wasi(wasmtime_context_t* context, orbin_output_sink_t sink, void* data,
                                         void (*finalizer)(void*));

/* Host functions of byte lists, defined by type so that each byte crosses as a byte (the C API's
 * host functions lift and lower each element of a list<u8> as a whole value). A callback answers
 * through `answer` (the bytes or text are copied), or fails the call with an error, which traps
 * the guest. `finalizer`, when not null, is called with `data` once the function has gone (or at
 * once, when an error is answered). */
typedef struct orbin_byte_answer_t orbin_byte_answer_t;
void orbin_byte_answer_ok(orbin_byte_answer_t* answer, const uint8_t* bytes, size_t length);
void orbin_byte_answer_err(orbin_byte_answer_t* answer, const char* message, size_t length);

/* func(path: string) -> result<list<u8>, string> */
typedef wasmtime_error_t* (*orbin_bytes_reader_t)(void* data, wasmtime_context_t* context, const char* path,
                                                  size_t path_length, orbin_byte_answer_t* answer);
wasmtime_error_t* orbin_component_linker_instance_add_bytes_reader(wasmtime_component_linker_instance_t* instance,
                                                                   const char* name, size_t name_length,
                                                                   orbin_bytes_reader_t callback, void* data,
                                                                   void (*finalizer)(void*));

/* func(path: string, data: list<u8>) -> result<_, string>; an ok answer's bytes are ignored. */
typedef wasmtime_error_t* (*orbin_bytes_writer_t)(void* data, wasmtime_context_t* context, const char* path,
                                                  size_t path_length, const uint8_t* bytes, size_t length,
                                                  orbin_byte_answer_t* answer);
wasmtime_error_t* orbin_component_linker_instance_add_bytes_writer(wasmtime_component_linker_instance_t* instance,
                                                                   const char* name, size_t name_length,
                                                                   orbin_bytes_writer_t callback, void* data,
                                                                   void (*finalizer)(void*));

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
 * memories need more. `memory_in_use`, unless NULL, is kept equal to the bytes the store's
 * memories hold; it must outlive the store. */
void orbin_store_limit(wasmtime_store_t* store, const orbin_memory_pool_t* pool, const orbin_store_limits_t* limits,
                       uint64_t* memory_in_use);

#ifdef __cplusplus
}
#endif

#endif
