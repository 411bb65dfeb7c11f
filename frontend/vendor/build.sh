#!/bin/sh
# Makes frontend/dist/assets/vendor/codemirror.mjs, the editor component the page imports, and
# LICENSE.codemirror beside it, from the packages and versions package-lock.json pins. The
# output is committed: building the page never needs npm. Run again after changing a pin.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
out="$here/../dist/assets/vendor"
cd "$here"
npm ci --no-audit --no-fund --ignore-scripts
# The bundler's binary comes from its own pinned platform package (scripts are not run).
./node_modules/.bin/esbuild entry.mjs --bundle --format=esm --minify --legal-comments=none \
  --target=es2020 --charset=utf8 --outfile="$out/codemirror.mjs"
# Every bundled package's license, in the order npm lists them.
node -e '
const fs = require("fs"), path = require("path");
const lock = require("./package-lock.json");
const parts = [];
for (const [where, info] of Object.entries(lock.packages)) {
  if (!where || info.dev) continue;
  const dir = path.join(__dirname, where);
  const file = fs.readdirSync(dir).find((f) => /^licen[cs]e/i.test(f));
  if (!file) throw new Error(`${where}: no license file`);
  const name = where.replace(/^node_modules\//, "");
  parts.push(`${name} ${info.version} (${info.license})\n\n${fs.readFileSync(path.join(dir, file), "utf8").trim()}\n`);
}
fs.writeFileSync(process.argv[1], parts.join("\n" + "-".repeat(72) + "\n\n"));
' "$out/LICENSE.codemirror"
