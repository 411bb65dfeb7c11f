//! What a C caller hands along with a callback: its data, and the finalizer that lets it go.
use std::ffi::c_void;

pub struct CallerData {
    pub data: *mut c_void,
    finalizer: Option<extern "C" fn(*mut c_void)>,
}

impl CallerData {
    /// Made first, before anything can fail, so that the finalizer runs once whatever happens.
    pub fn new(data: *mut c_void, finalizer: Option<extern "C" fn(*mut c_void)>) -> Self {
        Self { data, finalizer }
    }
}

// The data is only handed back to the caller's own callback, which the runtime calls from the
// thread running the store's guest, and a store is never used by two threads at once.
unsafe impl Send for CallerData {}
unsafe impl Sync for CallerData {}

impl Drop for CallerData {
    fn drop(&mut self) {
        if let Some(finalizer) = self.finalizer {
            finalizer(self.data);
        }
    }
}
