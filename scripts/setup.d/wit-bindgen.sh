#!/usr/bin/env bash
# Installs the pinned wit-bindgen (C bindings for the tests' extension components) into a cache
# outside the clone; does nothing when that version is already there.
set -euo pipefail
wit_bindgen_version=0.63.0
root="${ORBIN_CACHE_DIR:-$HOME/.cache/orbin}/wit-bindgen-$wit_bindgen_version"
[ -x "$root/bin/wit-bindgen" ] && exit 0
command -v cargo >/dev/null || { echo "wit-bindgen: cargo is required" >&2; exit 1; }
mkdir -p "$(dirname "$root")"
exec 9>"$root.lock"
flock 9
[ -x "$root/bin/wit-bindgen" ] && exit 0
echo "== installing wit-bindgen $wit_bindgen_version into $root"
start=$SECONDS
cargo install --locked --root "$root" "wit-bindgen-cli@$wit_bindgen_version" --no-default-features --features c \
  ${ORBIN_WASMTIME_JOBS:+-j "$ORBIN_WASMTIME_JOBS"}
echo "== wit-bindgen installed in $((SECONDS - start)) s"
