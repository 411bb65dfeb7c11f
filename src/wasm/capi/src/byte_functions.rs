//! Host functions of byte lists, defined by type. The C API defines host functions over dynamic
//! values, where each byte of a `list<u8>` is lifted and lowered as a whole value: reading a
//! 16 MiB file took the editor past 1 GiB on its way to the guest, and a write of a little over
//! 3 MiB passed the runtime's budget of one crossing (which counts a value's size per element)
//! and trapped the guest. By type, a byte crosses as a byte.
use std::ffi::c_void;

use wasmtime_c_api::wasmtime;
use wasmtime::component::LinkerInstance;
use wasmtime::{Result, StoreContextMut, format_err};
use wasmtime_c_api::{
    WasmtimeStoreContextMut, WasmtimeStoreData, wasmtime_component_linker_instance_t, wasmtime_error_t,
};

use crate::caller_data::CallerData;

/// What a byte function's callback answers: ok with bytes, or an error text for the guest.
pub struct orbin_byte_answer_t(Option<Result<Vec<u8>, String>>);

/// # Safety
/// `bytes` points at `length` readable bytes (or `length` is 0).
#[unsafe(no_mangle)]
pub unsafe extern "C" fn orbin_byte_answer_ok(answer: &mut orbin_byte_answer_t, bytes: *const u8, length: usize) {
    answer.0 = Some(Ok(unsafe { byte_slice(bytes, length) }.to_vec()));
}

/// # Safety
/// `message` points at `length` readable bytes (or `length` is 0).
#[unsafe(no_mangle)]
pub unsafe extern "C" fn orbin_byte_answer_err(answer: &mut orbin_byte_answer_t, message: *const u8, length: usize) {
    answer.0 = Some(Err(String::from_utf8_lossy(unsafe { byte_slice(message, length) }).into_owned()));
}

unsafe fn byte_slice<'a>(bytes: *const u8, length: usize) -> &'a [u8] {
    if length == 0 { &[] } else { unsafe { std::slice::from_raw_parts(bytes, length) } }
}

/// `func(path: string) -> result<list<u8>, string>`
pub type orbin_bytes_reader_t = extern "C" fn(
    *mut c_void,
    WasmtimeStoreContextMut<'_>,
    *const u8,
    usize,
    &mut orbin_byte_answer_t,
) -> Option<Box<wasmtime_error_t>>;

/// `func(path: string, data: list<u8>) -> result<_, string>`
pub type orbin_bytes_writer_t = extern "C" fn(
    *mut c_void,
    WasmtimeStoreContextMut<'_>,
    *const u8,
    usize,
    *const u8,
    usize,
    &mut orbin_byte_answer_t,
) -> Option<Box<wasmtime_error_t>>;

fn answered(error: Option<Box<wasmtime_error_t>>, answer: orbin_byte_answer_t) -> Result<Result<Vec<u8>, String>> {
    if let Some(error) = error {
        return Err((*error).into());
    }
    answer.0.ok_or_else(|| format_err!("host function answered nothing"))
}

/// # Safety
/// `name` points at `name_length` readable bytes.
unsafe fn define(
    instance: &mut wasmtime_component_linker_instance_t,
    name: *const u8,
    name_length: usize,
    define: impl FnOnce(&mut LinkerInstance<'_, WasmtimeStoreData>, &str) -> Result<()>,
) -> Option<Box<wasmtime_error_t>> {
    let Ok(name) = std::str::from_utf8(unsafe { byte_slice(name, name_length) }) else {
        return Some(Box::new(format_err!("host function name is not valid UTF-8").into()));
    };
    // The C API's linker instance is a transparent wrapper of the Rust one, whose field no
    // public item reaches (see the check below).
    let instance = unsafe {
        &mut *(instance as *mut wasmtime_component_linker_instance_t as *mut LinkerInstance<'_, WasmtimeStoreData>)
    };
    define(instance, name).err().map(|error| Box::new(error.into()))
}

/// Defines `name` in `instance` as a function of a path answering bytes. `finalizer`, when not
/// null, is called with `data` once the function has gone (or at once, when an error is answered).
///
/// # Safety
/// `name` points at `name_length` readable bytes; `instance` is open.
#[unsafe(no_mangle)]
pub unsafe extern "C" fn orbin_component_linker_instance_add_bytes_reader(
    instance: &mut wasmtime_component_linker_instance_t,
    name: *const u8,
    name_length: usize,
    callback: orbin_bytes_reader_t,
    data: *mut c_void,
    finalizer: Option<extern "C" fn(*mut c_void)>,
) -> Option<Box<wasmtime_error_t>> {
    let caller = CallerData::new(data, finalizer);
    unsafe {
        define(instance, name, name_length, move |instance, name| {
            instance.func_wrap(name, move |context: StoreContextMut<'_, WasmtimeStoreData>, (path,): (String,)| {
                let caller = &caller;
                let mut answer = orbin_byte_answer_t(None);
                let error = callback(caller.data, context, path.as_ptr(), path.len(), &mut answer);
                Ok((answered(error, answer)?,))
            })
        })
    }
}

/// Defines `name` in `instance` as a function of a path and bytes answering nothing or an error
/// (an ok answer's bytes are ignored). `finalizer` as for the reader.
///
/// # Safety
/// `name` points at `name_length` readable bytes; `instance` is open.
#[unsafe(no_mangle)]
pub unsafe extern "C" fn orbin_component_linker_instance_add_bytes_writer(
    instance: &mut wasmtime_component_linker_instance_t,
    name: *const u8,
    name_length: usize,
    callback: orbin_bytes_writer_t,
    data: *mut c_void,
    finalizer: Option<extern "C" fn(*mut c_void)>,
) -> Option<Box<wasmtime_error_t>> {
    let caller = CallerData::new(data, finalizer);
    unsafe {
        define(instance, name, name_length, move |instance, name| {
            instance.func_wrap(
                name,
                move |context: StoreContextMut<'_, WasmtimeStoreData>, (path, bytes): (String, Vec<u8>)| {
                    let caller = &caller;
                    let mut answer = orbin_byte_answer_t(None);
                    let error = callback(
                        caller.data,
                        context,
                        path.as_ptr(),
                        path.len(),
                        bytes.as_ptr(),
                        bytes.len(),
                        &mut answer,
                    );
                    Ok((answered(error, answer)?.map(|_| ()),))
                },
            )
        })
    }
}

// The cast in `define` reads the C API's linker instance as the Rust one it wraps. A release
// whose struct is no longer just that fails to build here instead of misreading it.
const _: () = assert!(
    size_of::<wasmtime_component_linker_instance_t>() == size_of::<LinkerInstance<'static, WasmtimeStoreData>>()
        && align_of::<wasmtime_component_linker_instance_t>()
            == align_of::<LinkerInstance<'static, WasmtimeStoreData>>()
);
