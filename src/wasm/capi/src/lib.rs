//! Re-exports wasmtime's C API so that the static library carries every `wasmtime_*` symbol, and
//! adds what the editor needs beyond it (include/orbin_capi.h): one engine configuration for the
//! editor and its compiler process, a count of what a component asks to compile, WASI waits that
//! end with the call's bound, standard output and error handed to the editor, host functions of
//! byte lists defined by type, and a store limiter that counts all memories of one extension
//! together and every extension against one total.
// The C names of the types below follow the C API.
#![allow(non_camel_case_types)]

pub use wasmtime_c_api::*;

mod bounded_wait;
mod byte_functions;
mod caller_data;
mod compile;
mod guest_output;
mod limiter;
