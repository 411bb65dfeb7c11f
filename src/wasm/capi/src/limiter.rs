//! The store limiter of an extension. wasmtime's own limits (`wasmtime_store_limiter`) bound
//! each memory on its own, so an extension with five memories could take five times its share;
//! here all memories of one store count together, and every store limited against one pool
//! also counts against the pool's total, so that all extensions together leave the editor
//! standing. A growth past either limit fails the way the guest expects (`memory.grow` answers
//! -1; instantiation fails with wasmtime's "exceeds memory limits").
use std::sync::Arc;
use std::sync::atomic::{AtomicU64, Ordering};

use wasmtime_c_api::wasmtime;
use wasmtime::{Error, ResourceLimiter, Result, Store};
use wasmtime_c_api::{WasmtimeStoreData, wasmtime_store_t};

/// The total the stores limited against it share.
pub struct orbin_memory_pool_t {
    used: AtomicU64,
    total: u64,
}

impl orbin_memory_pool_t {
    fn take(&self, bytes: u64) -> bool {
        self.used
            .fetch_update(Ordering::AcqRel, Ordering::Acquire, |used| {
                used.checked_add(bytes).filter(|&after| after <= self.total)
            })
            .is_ok()
    }

    fn give_back(&self, bytes: u64) {
        self.used.fetch_sub(bytes, Ordering::AcqRel);
    }
}

/// A pool of `total_bytes`; each store limited against it holds it until the store goes.
#[unsafe(no_mangle)]
pub extern "C" fn orbin_memory_pool_new(total_bytes: u64) -> *const orbin_memory_pool_t {
    Arc::into_raw(Arc::new(orbin_memory_pool_t { used: AtomicU64::new(0), total: total_bytes }))
}

/// # Safety
/// `pool` comes from `orbin_memory_pool_new` and is deleted once.
#[unsafe(no_mangle)]
pub unsafe extern "C" fn orbin_memory_pool_delete(pool: *const orbin_memory_pool_t) {
    drop(unsafe { Arc::from_raw(pool) });
}

/// The bytes of linear memory the live stores limited against `pool` hold.
#[unsafe(no_mangle)]
pub extern "C" fn orbin_memory_pool_used(pool: &orbin_memory_pool_t) -> u64 {
    pool.used.load(Ordering::Acquire)
}

/// The limits of one store.
#[repr(C)]
#[derive(Clone, Copy)]
pub struct orbin_store_limits_t {
    /// All linear memories of the store together, in bytes.
    pub memory_bytes: u64,
    /// All table elements of the store together.
    pub table_elements: u64,
    pub instances: u32,
    pub tables: u32,
    pub memories: u32,
}

// Where the store's owner reads what the store's memories hold, or null. It is written only while
// the store is in use and read by the owner between those uses, and wasmtime never uses a store
// from two threads at once.
struct MemoryInUse(*mut u64);

unsafe impl Send for MemoryInUse {}

struct ExtensionLimiter {
    pool: Arc<orbin_memory_pool_t>,
    limits: orbin_store_limits_t,
    memory_bytes: u64,
    memory_in_use: MemoryInUse,
    table_elements: u64,
    // The last growth allowed, taken back when wasmtime then fails to make it.
    pending_memory: u64,
    pending_table: u64,
}

fn growth(current: usize, desired: usize, maximum: Option<usize>) -> Option<u64> {
    if maximum.is_some_and(|maximum| desired > maximum) {
        return None;
    }
    u64::try_from(desired.saturating_sub(current)).ok()
}

impl ExtensionLimiter {
    fn publish(&self) {
        if !self.memory_in_use.0.is_null() {
            unsafe { *self.memory_in_use.0 = self.memory_bytes };
        }
    }
}

impl ResourceLimiter for ExtensionLimiter {
    fn memory_growing(&mut self, current: usize, desired: usize, maximum: Option<usize>) -> Result<bool> {
        let Some(bytes) = growth(current, desired, maximum) else { return Ok(false) };
        let within = self.memory_bytes.checked_add(bytes).is_some_and(|after| after <= self.limits.memory_bytes);
        if !within || !self.pool.take(bytes) {
            return Ok(false);
        }
        self.memory_bytes += bytes;
        self.pending_memory = bytes;
        self.publish();
        Ok(true)
    }

    fn memory_grow_failed(&mut self, _error: Error) -> Result<()> {
        let bytes = std::mem::take(&mut self.pending_memory);
        self.memory_bytes -= bytes;
        self.pool.give_back(bytes);
        self.publish();
        Ok(())
    }

    fn table_growing(&mut self, current: usize, desired: usize, maximum: Option<usize>) -> Result<bool> {
        let Some(elements) = growth(current, desired, maximum) else { return Ok(false) };
        match self.table_elements.checked_add(elements) {
            Some(after) if after <= self.limits.table_elements => {
                self.table_elements = after;
                self.pending_table = elements;
                Ok(true)
            }
            _ => Ok(false),
        }
    }

    fn table_grow_failed(&mut self, _error: Error) -> Result<()> {
        self.table_elements -= std::mem::take(&mut self.pending_table);
        Ok(())
    }

    fn instances(&self) -> usize {
        self.limits.instances as usize
    }

    fn tables(&self) -> usize {
        self.limits.tables as usize
    }

    fn memories(&self) -> usize {
        self.limits.memories as usize
    }
}

impl Drop for ExtensionLimiter {
    fn drop(&mut self) {
        // The store's memories go with it.
        self.pool.give_back(self.memory_bytes);
    }
}

// The limiter the store's closure hands out; it lives exactly as long as the closure, which the
// store owns and only calls while it is borrowed.
struct OwnedLimiter(*mut ExtensionLimiter);

// The limiter is only reached through the store, which wasmtime never uses from two threads at once.
unsafe impl Send for OwnedLimiter {}
unsafe impl Sync for OwnedLimiter {}

impl OwnedLimiter {
    fn get(&self) -> *mut ExtensionLimiter {
        self.0
    }
}

impl Drop for OwnedLimiter {
    fn drop(&mut self) {
        drop(unsafe { Box::from_raw(self.0) });
    }
}

/// Limits `store` to `limits` and to its share of `pool`. Set before anything is instantiated
/// in the store. `memory_in_use`, unless null, is kept equal to what the store's memories hold.
///
/// # Safety
/// `store` comes from `wasmtime_store_new`; `pool` from `orbin_memory_pool_new`, still live;
/// `memory_in_use` is null or outlives the store, and is only read while the store is not in use
/// on another thread.
#[unsafe(no_mangle)]
pub unsafe extern "C" fn orbin_store_limit(
    store: &mut wasmtime_store_t,
    pool: *const orbin_memory_pool_t,
    limits: &orbin_store_limits_t,
    memory_in_use: *mut u64,
) {
    let pool = unsafe {
        Arc::increment_strong_count(pool);
        Arc::from_raw(pool)
    };
    let limiter = ExtensionLimiter {
        pool,
        limits: *limits,
        memory_bytes: 0,
        memory_in_use: MemoryInUse(memory_in_use),
        table_elements: 0,
        pending_memory: 0,
        pending_table: 0,
    };
    let owned = OwnedLimiter(Box::into_raw(Box::new(limiter)));
    // The C API's store is a C struct whose one field is the Rust store, and only the Rust store
    // takes a limiter of one's own: no public item reaches it (see the check below).
    let store = unsafe { &mut *(store as *mut wasmtime_store_t as *mut Store<WasmtimeStoreData>) };
    store.limiter(move |_data| unsafe { &mut *owned.get() });
}

// The cast above reads the C API's store as the Rust store it wraps. A release whose struct is
// no longer just that fails to build here instead of misreading it.
const _: () = assert!(
    size_of::<wasmtime_store_t>() == size_of::<Store<WasmtimeStoreData>>()
        && align_of::<wasmtime_store_t>() == align_of::<Store<WasmtimeStoreData>>()
);
