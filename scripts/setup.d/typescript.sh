#!/usr/bin/env bash
# Installs the pinned TypeScript package (whose tsserver the bridge tests talk to) from the npm
# registry into a cache outside the clone; does nothing when that version is already there.
# 5.x is pinned because later majors no longer ship tsserver.
set -euo pipefail
typescript_version=5.9.3
root="${ORBIN_CACHE_DIR:-$HOME/.cache/orbin}/typescript-$typescript_version"
[ -x "$root/bin/tsserver" ] && exit 0
command -v npm >/dev/null || { echo "typescript: npm is required (it comes with Node.js, or Debian's npm package)" >&2; exit 1; }
mkdir -p "$(dirname "$root")"
exec 9>"$root.lock"
flock 9
[ -x "$root/bin/tsserver" ] && exit 0
echo "== installing typescript $typescript_version into $root"
# A global install under its own prefix: bin/tsserver beside lib/node_modules/typescript, the
# layout of a system-wide install.
npm install --global --prefix "$root.partial" --no-audit --no-fund --ignore-scripts "typescript@$typescript_version"
installed=$(node -p "require('$root.partial/lib/node_modules/typescript/package.json').version")
[ "$installed" = "$typescript_version" ] || { echo "typescript: got $installed, wanted $typescript_version" >&2; exit 1; }
rm -rf "$root"
mv "$root.partial" "$root"
echo "== typescript installed"
