#!/usr/bin/env bash
# Installs the pinned wit-bindgen (C bindings for the tests' extension components) into a cache
# outside the clone; does nothing when that version is already there.
set -euo pipefail
wit_bindgen_version=0.63.0
source "$(dirname "${BASH_SOURCE[0]}")/../lib/cargo-tool.sh"
cargo_tool wit-bindgen "$wit_bindgen_version" wit-bindgen-cli --no-default-features --features c
