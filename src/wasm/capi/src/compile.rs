//! Compiling components the same way wherever it happens: the editor and its compiler process
//! make their engines here, so a component one of them serializes the other can deserialize.
use wasmtime_c_api::{
    wasm_config_new, wasm_engine_new_with_config, wasm_engine_t, wasmtime_config_epoch_interruption_set,
    wasmtime_config_wasm_component_model_set,
};
use wasmparser::{Parser, Payload};

/// The engine of the editor's extensions: the component model and the epochs of the execution
/// bound; everything else at wasmtime's defaults.
#[unsafe(no_mangle)]
pub extern "C" fn orbin_engine_new() -> Box<wasm_engine_t> {
    let mut config = wasm_config_new();
    wasmtime_config_wasm_component_model_set(&mut config, true);
    wasmtime_config_epoch_interruption_set(&mut config, true);
    wasm_engine_new_with_config(config)
}

/// The number of function bodies the core modules of a component (or module) hold, nested ones
/// included, without compiling anything; false when the bytes do not read as one.
///
/// # Safety
/// `bytes` points at `length` readable bytes.
#[unsafe(no_mangle)]
pub unsafe extern "C" fn orbin_component_function_count(bytes: *const u8, length: usize, functions: &mut u64) -> bool {
    let bytes = if length == 0 { &[][..] } else { unsafe { std::slice::from_raw_parts(bytes, length) } };
    let mut count = 0u64;
    for payload in Parser::new(0).parse_all(bytes) {
        match payload {
            Ok(Payload::CodeSectionStart { count: bodies, .. }) => count += u64::from(bodies),
            Ok(_) => {}
            Err(_) => return false,
        }
    }
    *functions = count;
    true
}
