#!/usr/bin/env bash
# Installs the pinned wasm-tools (the WIT reader used by the build, and the component tools of the
# tests) into a cache outside the clone; does nothing when that version is already there.
set -euo pipefail
wasm_tools_version=1.254.2
source "$(dirname "${BASH_SOURCE[0]}")/../lib/cargo-tool.sh"
cargo_tool wasm-tools "$wasm_tools_version" wasm-tools --no-default-features --features component,validate,print,parse
