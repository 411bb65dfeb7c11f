//! WASI waits bounded by the call they run in. wasmtime's synchronous `wasi:io/poll` and the
//! blocking stream functions wait on the calling thread for as long as the guest asks (a clock,
//! a socket that never answers), and the epoch deadline is only looked at while guest code runs,
//! so one `block` on a 300 s clock would hold the caller (and whatever lock it holds) for 300 s.
//! The waiting functions are shadowed here by versions that end at the deadline the caller armed
//! on this thread, failing the call with the bound's own trap.
use std::cell::Cell;
use std::future::Future;
use std::time::{Duration, Instant};

use wasmtime_c_api::wasmtime;
use wasmtime::component::{HasData, Resource, ResourceTable};
use wasmtime::{Result, Trap};
use wasmtime_c_api::{WasmtimeStoreData, wasmtime_component_linker_t, wasmtime_error_t};
use wasmtime_wasi::WasiView;
use wasmtime_wasi::p2::bindings::sync::io::poll as sync_poll;
use wasmtime_wasi::p2::bindings::sync::io::streams as sync_streams;
use wasmtime_wasi::p2::{DynInputStream, DynOutputStream, DynPollable, StreamError, StreamResult};
use wasmtime_wasi::runtime::in_tokio;
use wasmtime_wasi_io::bindings::wasi::io::poll as async_poll;
use wasmtime_wasi_io::bindings::wasi::io::streams::{
    HostInputStream as AsyncInputStream, HostOutputStream as AsyncOutputStream,
};

thread_local! {
    // The end of the entry into extension code that this thread is making; None before any.
    static DEADLINE: Cell<Option<Instant>> = const { Cell::new(None) };
}

/// Every WASI wait this thread makes from now on ends at most `milliseconds` from now. Called
/// before each entry into extension code, on the thread that makes it.
#[unsafe(no_mangle)]
pub extern "C" fn orbin_wasi_wait_deadline_arm(milliseconds: u64) {
    DEADLINE.set(Instant::now().checked_add(Duration::from_millis(milliseconds)));
}

/// Runs `wait` to its end or to the armed deadline, whichever comes first; at the deadline the
/// call fails with `past_deadline`.
fn until_deadline_or<R>(wait: impl Future<Output = R>, past_deadline: impl FnOnce() -> R) -> R {
    let deadline = DEADLINE.get();
    in_tokio(async move {
        let Some(deadline) = deadline else { return wait.await };
        match tokio::time::timeout_at(deadline.into(), wait).await {
            Ok(done) => done,
            Err(_elapsed) => past_deadline(),
        }
    })
}

/// A wait that fails the call at the deadline with the interrupt trap, as guest code past it does.
fn until_deadline<R>(wait: impl Future<Output = Result<R>>) -> Result<R> {
    until_deadline_or(wait, || Err(Trap::Interrupt.into()))
}

/// The same for a stream function, whose traps travel as its own error.
fn stream_until_deadline<R>(wait: impl Future<Output = StreamResult<R>>) -> StreamResult<R> {
    until_deadline_or(wait, || Err(StreamError::Trap(Trap::Interrupt.into())))
}

struct BoundedWaits;

impl HasData for BoundedWaits {
    type Data<'a> = BoundedTable<'a>;
}

struct BoundedTable<'a>(&'a mut ResourceTable);

impl sync_poll::Host for BoundedTable<'_> {
    fn poll(&mut self, pollables: Vec<Resource<DynPollable>>) -> Result<Vec<u32>> {
        until_deadline(async_poll::Host::poll(self.0, pollables))
    }
}

impl sync_poll::HostPollable for BoundedTable<'_> {
    fn ready(&mut self, pollable: Resource<DynPollable>) -> Result<bool> {
        // Never waits: it only looks.
        in_tokio(async_poll::HostPollable::ready(self.0, pollable))
    }

    fn block(&mut self, pollable: Resource<DynPollable>) -> Result<()> {
        until_deadline(async_poll::HostPollable::block(self.0, pollable))
    }

    fn drop(&mut self, pollable: Resource<DynPollable>) -> Result<()> {
        async_poll::HostPollable::drop(self.0, pollable)
    }
}

// Everything that only looks or writes what fits goes to wasmtime's own functions; every
// function named blocking is bounded.
impl sync_streams::Host for BoundedTable<'_> {
    fn convert_stream_error(&mut self, error: StreamError) -> Result<sync_streams::StreamError> {
        sync_streams::Host::convert_stream_error(self.0, error)
    }
}

impl sync_streams::HostOutputStream for BoundedTable<'_> {
    fn drop(&mut self, stream: Resource<DynOutputStream>) -> Result<()> {
        sync_streams::HostOutputStream::drop(self.0, stream)
    }

    fn check_write(&mut self, stream: Resource<DynOutputStream>) -> StreamResult<u64> {
        sync_streams::HostOutputStream::check_write(self.0, stream)
    }

    fn write(&mut self, stream: Resource<DynOutputStream>, bytes: Vec<u8>) -> StreamResult<()> {
        sync_streams::HostOutputStream::write(self.0, stream, bytes)
    }

    fn blocking_write_and_flush(&mut self, stream: Resource<DynOutputStream>, bytes: Vec<u8>) -> StreamResult<()> {
        stream_until_deadline(AsyncOutputStream::blocking_write_and_flush(self.0, stream, bytes))
    }

    fn blocking_write_zeroes_and_flush(&mut self, stream: Resource<DynOutputStream>, len: u64) -> StreamResult<()> {
        stream_until_deadline(AsyncOutputStream::blocking_write_zeroes_and_flush(self.0, stream, len))
    }

    fn subscribe(&mut self, stream: Resource<DynOutputStream>) -> Result<Resource<DynPollable>> {
        sync_streams::HostOutputStream::subscribe(self.0, stream)
    }

    fn write_zeroes(&mut self, stream: Resource<DynOutputStream>, len: u64) -> StreamResult<()> {
        sync_streams::HostOutputStream::write_zeroes(self.0, stream, len)
    }

    fn flush(&mut self, stream: Resource<DynOutputStream>) -> StreamResult<()> {
        sync_streams::HostOutputStream::flush(self.0, stream)
    }

    fn blocking_flush(&mut self, stream: Resource<DynOutputStream>) -> StreamResult<()> {
        stream_until_deadline(AsyncOutputStream::blocking_flush(self.0, Resource::new_borrow(stream.rep())))
    }

    fn splice(
        &mut self,
        dst: Resource<DynOutputStream>,
        src: Resource<DynInputStream>,
        len: u64,
    ) -> StreamResult<u64> {
        sync_streams::HostOutputStream::splice(self.0, dst, src, len)
    }

    fn blocking_splice(
        &mut self,
        dst: Resource<DynOutputStream>,
        src: Resource<DynInputStream>,
        len: u64,
    ) -> StreamResult<u64> {
        stream_until_deadline(AsyncOutputStream::blocking_splice(self.0, dst, src, len))
    }
}

impl sync_streams::HostInputStream for BoundedTable<'_> {
    fn drop(&mut self, stream: Resource<DynInputStream>) -> Result<()> {
        sync_streams::HostInputStream::drop(self.0, stream)
    }

    fn read(&mut self, stream: Resource<DynInputStream>, len: u64) -> StreamResult<Vec<u8>> {
        sync_streams::HostInputStream::read(self.0, stream, len)
    }

    fn blocking_read(&mut self, stream: Resource<DynInputStream>, len: u64) -> StreamResult<Vec<u8>> {
        stream_until_deadline(AsyncInputStream::blocking_read(self.0, stream, len))
    }

    fn skip(&mut self, stream: Resource<DynInputStream>, len: u64) -> StreamResult<u64> {
        sync_streams::HostInputStream::skip(self.0, stream, len)
    }

    fn blocking_skip(&mut self, stream: Resource<DynInputStream>, len: u64) -> StreamResult<u64> {
        stream_until_deadline(AsyncInputStream::blocking_skip(self.0, stream, len))
    }

    fn subscribe(&mut self, stream: Resource<DynInputStream>) -> Result<Resource<DynPollable>> {
        sync_streams::HostInputStream::subscribe(self.0, stream)
    }
}

/// Adds WASI 0.2 to `linker` as `wasmtime_component_linker_add_wasip2` does, with `wasi:io/poll`
/// and the blocking functions of `wasi:io/streams` bounded by the armed deadline.
///
/// # Safety
/// `linker` must be a live linker made by `wasmtime_component_linker_new`.
#[unsafe(no_mangle)]
pub unsafe extern "C" fn orbin_component_linker_add_bounded_wasip2(
    linker: &mut wasmtime_component_linker_t,
) -> Option<Box<wasmtime_error_t>> {
    if let Some(error) = unsafe { wasmtime_c_api::wasmtime_component_linker_add_wasip2(linker) } {
        return Some(error);
    }
    // The C API's linker is a transparent wrapper of the Rust one, which the generated WASI
    // bindings need and no public item reaches (see the check below).
    let linker = unsafe {
        &mut *(linker as *mut wasmtime_component_linker_t as *mut wasmtime::component::Linker<WasmtimeStoreData>)
    };
    linker.allow_shadowing(true);
    let added = sync_poll::add_to_linker::<WasmtimeStoreData, BoundedWaits>(linker, |data| {
        BoundedTable(data.ctx().table)
    })
    .and_then(|()| {
        sync_streams::add_to_linker::<WasmtimeStoreData, BoundedWaits>(linker, |data| BoundedTable(data.ctx().table))
    });
    linker.allow_shadowing(false);
    added.err().map(|error| Box::new(wasmtime_error_t::from(error)))
}

// The cast above reads the C API's linker as the Rust linker it wraps. A release whose struct
// is no longer just that fails to build here instead of misreading it.
const _: () = assert!(
    size_of::<wasmtime_component_linker_t>() == size_of::<wasmtime::component::Linker<WasmtimeStoreData>>()
        && align_of::<wasmtime_component_linker_t>() == align_of::<wasmtime::component::Linker<WasmtimeStoreData>>()
);
