//! Re-exports wasmtime's C API so that the static library carries every `wasmtime_*` symbol.
pub use wasmtime_c_api::*;
