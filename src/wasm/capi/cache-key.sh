# Where the runtime's build lives: the one place its cache key is made. The setup script
# sources it; CMake (cmake/wasm.cmake) runs it, and it then prints the build's folder. The key
# is the SHA-256 of the per-file SHA-256 lines of Cargo.toml, Cargo.lock, build.rs, src/*.rs and
# include/*.h (in that order), first 16 hex digits, so any change to the crate is a new build.
capi_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ORBIN_WASMTIME_VERSION="$(sed -n 's/^wasmtime-c-api = .*version = "=\([0-9.]*\)".*/\1/p' "$capi_dir/Cargo.toml")"
key="$(cd "$capi_dir" && for f in Cargo.toml Cargo.lock build.rs $(LC_ALL=C ls src/*.rs) $(LC_ALL=C ls include/*.h); do
  sha256sum "$f" | cut -d' ' -f1
done | sha256sum | cut -c1-16)"
ORBIN_WASMTIME_CACHE="${ORBIN_CACHE_DIR:-$HOME/.cache/orbin}/wasmtime-$ORBIN_WASMTIME_VERSION"
ORBIN_WASMTIME_OUT="$ORBIN_WASMTIME_CACHE/$key"
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  echo "$ORBIN_WASMTIME_OUT"
fi
