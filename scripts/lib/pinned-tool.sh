# Sourced by the setup steps that install a pinned tool into the cache outside the clone:
#   pinned_install NAME VERSION PROGRAM INSTALLER
# runs `INSTALLER ROOT` once to fill ROOT = <cache>/NAME-VERSION, whose program is
# bin/PROGRAM, under a lock so that checkouts set up at the same time install it only once;
# does nothing when the program is there.
source "$(dirname "${BASH_SOURCE[0]}")/cache-lock.sh"

pinned_install() {
  local name="$1" version="$2" program="$3" installer="$4"
  local root="${ORBIN_CACHE_DIR:-$HOME/.cache/orbin}/$name-$version"
  [ -x "$root/bin/$program" ] && return 0
  lock_cache_build "$root.lock" "$root/bin/$program" || return 0
  echo "== installing $name $version into $root"
  local start=$SECONDS
  "$installer" "$root"
  echo "== $name installed in $((SECONDS - start)) s"
}
