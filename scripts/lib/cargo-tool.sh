# Sourced by the setup steps that install a pinned tool from crates.io:
#   cargo_tool NAME VERSION CRATE [cargo install options...]
# installs CRATE at VERSION into <cache>/NAME-VERSION (its program is bin/NAME) once, under a
# lock so that checkouts set up at the same time build it only once; does nothing when it is
# there. ORBIN_WASMTIME_JOBS limits cargo's jobs.
cargo_tool() {
  local name="$1" version="$2" crate="$3"
  shift 3
  local root="${ORBIN_CACHE_DIR:-$HOME/.cache/orbin}/$name-$version"
  [ -x "$root/bin/$name" ] && return 0
  command -v cargo >/dev/null || { echo "$name: cargo is required" >&2; return 1; }
  mkdir -p "$(dirname "$root")"
  exec 9>"$root.lock"
  flock 9
  [ -x "$root/bin/$name" ] && return 0
  echo "== installing $name $version into $root"
  local start=$SECONDS
  cargo install --locked --root "$root" "$crate@$version" "$@" ${ORBIN_WASMTIME_JOBS:+-j "$ORBIN_WASMTIME_JOBS"}
  echo "== $name installed in $((SECONDS - start)) s"
}
