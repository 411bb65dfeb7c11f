#!/usr/bin/env bash
# Installs the pinned TypeScript package (whose tsserver the bridge tests talk to) from the npm
# registry into a cache outside the clone; does nothing when that version is already there.
# 5.x is pinned because later majors no longer ship tsserver.
set -euo pipefail
typescript_version=5.9.3
source "$(dirname "${BASH_SOURCE[0]}")/../lib/pinned-tool.sh"

# A global install under its own prefix: bin/tsserver beside lib/node_modules/typescript, the
# layout of a system-wide install. It goes to a side folder first, so a failed install never
# looks installed.
install_typescript() {
  local root="$1"
  command -v npm >/dev/null || { echo "typescript: npm is required (it comes with Node.js, or Debian's npm package)" >&2; return 1; }
  rm -rf "$root.partial"
  npm install --global --prefix "$root.partial" --no-audit --no-fund --ignore-scripts "typescript@$typescript_version"
  local installed
  installed=$(node -p "require('$root.partial/lib/node_modules/typescript/package.json').version")
  [ "$installed" = "$typescript_version" ] || { echo "typescript: got $installed, wanted $typescript_version" >&2; return 1; }
  rm -rf "$root"
  mv "$root.partial" "$root"
}
pinned_install typescript "$typescript_version" tsserver install_typescript
