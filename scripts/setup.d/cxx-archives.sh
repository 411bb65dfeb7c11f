#!/usr/bin/env bash
# Builds archives of the two C++ libraries that Debian ships only as shared objects, oneTBB and
# fmt, from Debian's own source packages at the versions installed (so they match the headers
# the build compiles against), into a cache outside the clone; does nothing when that build is
# there. The window-less tool links them, and the C++ runtime, as archives: mapping and
# relocating libstdc++, libtbb and libfmt took over a millisecond of each of its runs.
#   cxx-archives.sh [--print-dir]     --print-dir: only print the build's folder (for CMake)
set -euo pipefail
tbb_version="$(dpkg-query -W -f='${source:Version}' libtbb-dev)"
fmt_version="$(dpkg-query -W -f='${source:Version}' libfmt-dev)"
# Keyed by the versions and by this script, so a changed build makes a new folder.
key="$(sha256sum "${BASH_SOURCE[0]}" | cut -c1-12)"
cache="${ORBIN_CACHE_DIR:-$HOME/.cache/orbin}/cxx-archives"
out="$cache/onetbb-$tbb_version-fmtlib-$fmt_version-$key"
if [ "${1:-}" = --print-dir ]; then
  echo "$out"
  exit 0
fi
[ -f "$out/done" ] && exit 0
source "$(dirname "${BASH_SOURCE[0]}")/../lib/cache-lock.sh"
lock_cache_build "$cache/.lock" "$out/done" || exit 0
echo "== building archives of oneTBB $tbb_version and fmt $fmt_version into $out"
start=$SECONDS
work="$(mktemp -d "${TMPDIR:-/tmp}/orbin-cxx-archives.XXXXXX")"
trap 'rm -rf "$work"' EXIT
# Runs a step with its output in the work folder's LOG, shown only when the step fails.
logged() {
  local log="$work/$1.log"
  shift
  "$@" >"$log" 2>&1 || { cat "$log" >&2; return 1; }
}

# apt fetches the sources from the machine's own Debian mirrors and checks them against the
# archive's signed index. Its lists and cache live in the work folder, so the system's apt state
# is left as it was.
mkdir -p "$work/apt/parts" "$work/apt/lists/partial" "$work/apt/cache/archives/partial" "$work/src"
for list in /etc/apt/sources.list.d/*.sources; do
  [ -e "$list" ] && sed 's/^Types:.*/Types: deb-src/' "$list" >"$work/apt/parts/$(basename "$list")"
done
: >"$work/apt/sources.list"
if [ -f /etc/apt/sources.list ]; then
  sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' /etc/apt/sources.list >"$work/apt/sources.list"
fi
apt_options=(-o "Dir::Etc::SourceList=$work/apt/sources.list" -o "Dir::Etc::SourceParts=$work/apt/parts"
  -o "Dir::State::Lists=$work/apt/lists" -o "Dir::Cache=$work/apt/cache" -o APT::Sandbox::User=root)
apt-get "${apt_options[@]}" -qq update
(cd "$work/src" && apt-get "${apt_options[@]}" -qq source --download-only \
  "onetbb=$tbb_version" "fmtlib=$fmt_version")
# dpkg-source checks each file against the description's checksums and applies Debian's patches.
# Its warning that the maintainer's signature cannot be checked (Debian's keyring of maintainers
# is not installed) is kept in a log: apt has checked the files against the signed index.
for package in onetbb fmtlib; do
  logged "$package-unpack" dpkg-source -x "$work/src/${package}"_*.dsc "$work/$package"
done

# Debian's own compiler flags (optimisation and hardening), as its shared objects have them;
# position-independent, since the executables that link them are.
export CFLAGS="$(dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
export CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
common=(-G Ninja -DCMAKE_BUILD_TYPE=None -DBUILD_SHARED_LIBS=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=ON)
logged onetbb-configure cmake -S "$work/onetbb" -B "$work/onetbb-build" "${common[@]}" -DTBB_TEST=OFF \
  -DTBB_EXAMPLES=OFF -DTBBMALLOC_BUILD=OFF -DTBB4PY_BUILD=OFF -DTBB_STRICT=OFF
logged onetbb-build cmake --build "$work/onetbb-build" --target tbb -j "$(nproc)"
logged fmtlib-configure cmake -S "$work/fmtlib" -B "$work/fmtlib-build" "${common[@]}" -DFMT_DOC=OFF \
  -DFMT_TEST=OFF -DFMT_INSTALL=OFF
logged fmtlib-build cmake --build "$work/fmtlib-build" --target fmt -j "$(nproc)"

staging="$out.partial"
rm -rf "$staging"
mkdir -p "$staging/lib"
find "$work/onetbb-build" -name libtbb.a -exec cp {} "$staging/lib/" \;
find "$work/fmtlib-build" -name libfmt.a -exec cp {} "$staging/lib/" \;
test -f "$staging/lib/libtbb.a" && test -f "$staging/lib/libfmt.a"
touch "$staging/done"
rm -rf "$out"
mv "$staging" "$out"
echo "== archives of oneTBB and fmt built in $((SECONDS - start)) s"
