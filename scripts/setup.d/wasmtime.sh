#!/usr/bin/env bash
# Builds the WebAssembly runtime (src/wasm/capi: wasmtime's C API as a static library) into a cache
# outside the clone, keyed by the pinned version and a hash of the crate's files, and does nothing
# when that build is already there. CMake imports the archive and the headers from the cache.
set -euo pipefail
crate="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../src/wasm/capi" && pwd)"
source "$crate/cache-key.sh"
source "$(dirname "${BASH_SOURCE[0]}")/../lib/rust-native-libs.sh"
source "$(dirname "${BASH_SOURCE[0]}")/../lib/cache-lock.sh"

if [ -f "$ORBIN_WASMTIME_OUT/done" ]; then
  exit 0
fi
command -v cargo >/dev/null || { echo "wasmtime: cargo is required (rustc >= 1.95)" >&2; exit 1; }

lock_cache_build "$ORBIN_WASMTIME_CACHE/.lock" "$ORBIN_WASMTIME_OUT/done" || exit 0
echo "== building the WebAssembly runtime (wasmtime $ORBIN_WASMTIME_VERSION) into $ORBIN_WASMTIME_OUT"
start=$SECONDS
cargo fetch --locked --manifest-path "$crate/Cargo.toml"
staging="$ORBIN_WASMTIME_OUT.partial"
rm -rf "$staging"
mkdir -p "$staging/lib"
ORBIN_WASMTIME_INCLUDE_OUT="$staging/include" ORBIN_WASMTIME_BUILD_ID="$$-$(date +%s%N)" \
  cargo build --release --locked --manifest-path "$crate/Cargo.toml" --target-dir "$ORBIN_WASMTIME_CACHE/target" \
  ${ORBIN_WASMTIME_JOBS:+-j "$ORBIN_WASMTIME_JOBS"}
cp "$ORBIN_WASMTIME_CACHE/target/release/liborbin_wasmtime.a" "$staging/lib/"
test -f "$staging/include/wasmtime.h"
# The native libraries a Rust static library needs, for CMake's link line.
rust_native_static_libs >"$staging/native-libs.txt"
test -s "$staging/native-libs.txt"
touch "$staging/done"
rm -rf "$ORBIN_WASMTIME_OUT"
mv "$staging" "$ORBIN_WASMTIME_OUT"
# Cargo's intermediate files are over a gigabyte and only the archive is used: a changed crate
# builds afresh rather than keep them on every machine.
rm -rf "$ORBIN_WASMTIME_CACHE/target"
echo "== WebAssembly runtime built in $((SECONDS - start)) s"
