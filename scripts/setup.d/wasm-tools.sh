#!/usr/bin/env bash
# Installs the pinned wasm-tools (the WIT reader used by the build, and the component tools of the
# tests) into a cache outside the clone; does nothing when that version is already there.
set -euo pipefail
wasm_tools_version=1.254.2
root="${ORBIN_CACHE_DIR:-$HOME/.cache/orbin}/wasm-tools-$wasm_tools_version"
[ -x "$root/bin/wasm-tools" ] && exit 0
command -v cargo >/dev/null || { echo "wasm-tools: cargo is required" >&2; exit 1; }
mkdir -p "$(dirname "$root")"
exec 9>"$root.lock"
flock 9
[ -x "$root/bin/wasm-tools" ] && exit 0
echo "== installing wasm-tools $wasm_tools_version into $root"
start=$SECONDS
cargo install --locked --root "$root" "wasm-tools@$wasm_tools_version" \
  --no-default-features --features component,validate,print,parse ${ORBIN_WASMTIME_JOBS:+-j "$ORBIN_WASMTIME_JOBS"}
echo "== wasm-tools installed in $((SECONDS - start)) s"
