# Sourced by the setup steps that install a pinned tool from crates.io:
#   cargo_tool NAME VERSION CRATE [cargo install options...]
# installs CRATE at VERSION into <cache>/NAME-VERSION (its program is bin/NAME) once (see
# pinned-tool.sh). ORBIN_WASMTIME_JOBS limits cargo's jobs.
source "$(dirname "${BASH_SOURCE[0]}")/pinned-tool.sh"

cargo_tool() {
  local name="$1" version="$2" crate="$3"
  shift 3
  local options=("$@")
  command -v cargo >/dev/null || { echo "$name: cargo is required" >&2; return 1; }
  # Built without optimisation: the tools read a few small files per build, where that costs
  # seconds, and compile in a third of the time, minutes on a fresh two-core machine.
  _cargo_install() {
    cargo install --locked --debug --root "$1" "$crate@$version" "${options[@]}" \
      ${ORBIN_WASMTIME_JOBS:+-j "$ORBIN_WASMTIME_JOBS"}
  }
  pinned_install "$name" "$version" "$name" _cargo_install
}
