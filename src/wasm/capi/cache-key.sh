# Sourced by the setup script: where the runtime's build lives. The key must match the one
# CMake computes (cmake/wasmtime.cmake): the SHA-256 of the per-file SHA-256 lines of
# Cargo.toml, Cargo.lock, build.rs and src/*.rs (in that order), first 16 hex digits.
capi_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ORBIN_WASMTIME_VERSION="$(sed -n 's/^wasmtime-c-api = .*version = "=\([0-9.]*\)".*/\1/p' "$capi_dir/Cargo.toml")"
key="$(cd "$capi_dir" && for f in Cargo.toml Cargo.lock build.rs $(LC_ALL=C ls src/*.rs); do
  sha256sum "$f" | cut -d' ' -f1
done | sha256sum | cut -c1-16)"
ORBIN_WASMTIME_CACHE="${ORBIN_CACHE_DIR:-$HOME/.cache/orbin}/wasmtime-$ORBIN_WASMTIME_VERSION"
ORBIN_WASMTIME_OUT="$ORBIN_WASMTIME_CACHE/$key"
