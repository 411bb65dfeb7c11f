#!/bin/sh
# Makes the page's vendor modules in frontend/dist/assets/vendor from the packages and versions
# package-lock.json pins, each with the licenses of the packages bundled into it:
#   codemirror.mjs + LICENSE.codemirror  the editor component (from codemirror.mjs here)
#   toml.mjs + LICENSE.toml              the TOML reader (from toml.mjs here)
# The output is committed: building the page never needs npm. Run again after changing a pin.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
out="$here/../dist/assets/vendor"
cd "$here"
npm ci --no-audit --no-fund --ignore-scripts
meta=$(mktemp)
trap 'rm -f "$meta"' EXIT

# bundle NAME: NAME.mjs here into NAME.mjs there, and LICENSE.NAME beside it.
bundle() {
  # The bundler's binary comes from its own pinned platform package (scripts are not run).
  ./node_modules/.bin/esbuild "$1.mjs" --bundle --format=esm --minify --legal-comments=none \
    --target=es2020 --charset=utf8 --metafile="$meta" --outfile="$out/$1.mjs"
  # The license of every package the bundle took code from, in the order npm lists them.
  node -e '
const fs = require("fs"), path = require("path");
const lock = require("./package-lock.json");
const inputs = Object.keys(JSON.parse(fs.readFileSync(process.argv[1], "utf8")).inputs);
const used = (where) => inputs.some((file) => file.startsWith(where + "/"));
const parts = [];
for (const [where, info] of Object.entries(lock.packages)) {
  if (!where || info.dev || !used(where)) continue;
  const dir = path.join(__dirname, where);
  const file = fs.readdirSync(dir).find((f) => /^licen[cs]e/i.test(f));
  if (!file) throw new Error(`${where}: no license file`);
  const name = where.replace(/^node_modules\//, "");
  parts.push(`${name} ${info.version} (${info.license})\n\n${fs.readFileSync(path.join(dir, file), "utf8").trim()}\n`);
}
fs.writeFileSync(process.argv[2], parts.join("\n" + "-".repeat(72) + "\n\n"));
' "$meta" "$out/LICENSE.$1"
}

bundle codemirror
bundle toml
