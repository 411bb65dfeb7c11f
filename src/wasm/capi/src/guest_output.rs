//! An extension's WASI standard output and error. wasmtime's own choices either share the
//! editor's descriptors (inherit: a full pipe blocks the call, and what the guest prints passes
//! for the editor's own output) or hand the bytes to a background task on another thread (the
//! custom streams of the C API). These streams hand every write to the embedder's sink at once,
//! on the thread that makes it, which is the thread running the guest; a write never waits.
use std::ffi::c_void;
use std::pin::Pin;
use std::sync::Arc;
use std::task::{Context, Poll};

use tokio::io::AsyncWrite;
use wasmtime_c_api::wasmtime::AsContextMut;
use wasmtime_c_api::{WasmtimeStoreContextMut, wasi_config_new, wasmtime_context_set_wasi, wasmtime_error_t};
use wasmtime_wasi::{WasiCtxBuilder, WasiView};
use wasmtime_wasi::cli::{IsTerminal, StdoutStream};
use wasmtime_wasi::p2::{OutputStream, Pollable, StreamResult};
use wasmtime_wasi_io::bytes::Bytes;

use crate::caller_data::CallerData;

/// Called with (data, 1 for standard output or 2 for standard error, bytes, length).
pub type orbin_output_sink_t = extern "C" fn(*mut c_void, u32, *const u8, usize);

struct Sink {
    sink: orbin_output_sink_t,
    caller: CallerData,
}

#[derive(Clone)]
struct GuestStream {
    sink: Arc<Sink>,
    stream: u32,
}

impl GuestStream {
    fn take(&self, bytes: &[u8]) {
        if !bytes.is_empty() {
            (self.sink.sink)(self.sink.caller.data, self.stream, bytes.as_ptr(), bytes.len());
        }
    }
}

impl IsTerminal for GuestStream {
    fn is_terminal(&self) -> bool {
        false
    }
}

impl StdoutStream for GuestStream {
    fn async_stream(&self) -> Box<dyn AsyncWrite + Send + Sync> {
        Box::new(self.clone())
    }

    fn p2_stream(&self) -> Box<dyn OutputStream> {
        Box::new(self.clone())
    }
}

#[wasmtime_wasi_io::async_trait]
impl Pollable for GuestStream {
    async fn ready(&mut self) {}
}

impl OutputStream for GuestStream {
    fn write(&mut self, bytes: Bytes) -> StreamResult<()> {
        self.take(&bytes);
        Ok(())
    }

    fn flush(&mut self) -> StreamResult<()> {
        Ok(())
    }

    fn check_write(&mut self) -> StreamResult<usize> {
        // The sink takes whatever comes; the guest may write its largest piece at once.
        Ok(usize::MAX)
    }
}

impl AsyncWrite for GuestStream {
    fn poll_write(self: Pin<&mut Self>, _cx: &mut Context<'_>, buf: &[u8]) -> Poll<std::io::Result<usize>> {
        self.take(buf);
        Poll::Ready(Ok(buf.len()))
    }

    fn poll_flush(self: Pin<&mut Self>, _cx: &mut Context<'_>) -> Poll<std::io::Result<()>> {
        Poll::Ready(Ok(()))
    }

    fn poll_shutdown(self: Pin<&mut Self>, _cx: &mut Context<'_>) -> Poll<std::io::Result<()>> {
        Poll::Ready(Ok(()))
    }
}

/// Gives the store of `context` its WASI context: what `wasi_config_new` configures (no
/// arguments, environment, folders or sockets, an empty standard input), with a standard output
/// and error handed to `sink`. `finalizer`, when given, is called with `data` once both streams
/// are gone (with the store).
///
/// # Safety
/// `context` is a live store's context; `data` stays valid for `sink` until the finalizer runs.
#[unsafe(no_mangle)]
pub unsafe extern "C" fn orbin_context_set_wasi(
    mut context: WasmtimeStoreContextMut<'_>,
    sink: orbin_output_sink_t,
    data: *mut c_void,
    finalizer: Option<extern "C" fn(*mut c_void)>,
) -> Option<Box<wasmtime_error_t>> {
    // Made first, so that whatever happens the finalizer runs once the streams are dropped.
    let sink = Arc::new(Sink { sink, caller: CallerData::new(data, finalizer) });
    let mut builder = WasiCtxBuilder::new();
    builder.stdout(GuestStream { sink: sink.clone(), stream: 1 });
    builder.stderr(GuestStream { sink, stream: 2 });
    // The C API's setter is the one way into the store's WASI state, and its configuration
    // takes no stream of ours; so the state it sets is given our context through the view
    // wasmtime-wasi's own functions reach it by, before any guest has run.
    if let Some(error) = wasmtime_context_set_wasi(context.as_context_mut(), wasi_config_new()) {
        return Some(error);
    }
    *WasiView::ctx(context.data_mut()).ctx = builder.build();
    None
}
