// The page side of the extension platform: brings it up at start, connects to the Node.js
// extension host, names the extensions in the status bar, keeps the workspace folder and the
// open file mirrored in the WebAssembly extensions, and asks them for language features. The
// editor's side of those features (popup, tooltip, outline, edits) is language.js.
import { invoke, listen } from "./bridge.js";
import { fileUri, languageOf } from "./document.js";
import { parse as parseToml } from "./vendor/toml.mjs";

const READY_EVENT = "orbin-wasm-extensions-ready";
// After the ready event the folder and documents go first; the providers follow this much later.
const PROVIDER_DELAY_MS = 200;
const SYNC_DELAY_MS = 300;

// A manifest's component file: its `wasm` inside the extension's folder, or itself when absolute.
const componentIn = (folder, wasm) => (wasm.startsWith("/") ? wasm : `${folder}/${wasm}`);
// The component file the bootstrap's loader was given for a WebAssembly entry.
const componentPath = (entry) => componentIn(entry.location, entry.wasmBinary);

// The ids discovery leaves out: ORBIN_DISABLE_EXTENSION_IDS, a comma-separated list, or the
// editor's default when the variable is unset or not UTF-8.
const DISABLED_BY_DEFAULT = "ms-python.vscode-pylance";
async function disabledExtensionIds() {
  const value = await invoke("get_env", { key: "ORBIN_DISABLE_EXTENSION_IDS" }).catch(() => null);
  const trim = (id) => id.replace(/^\p{White_Space}+|\p{White_Space}+$/gu, "");
  return new Set((value ?? DISABLED_BY_DEFAULT).split(",").map(trim).filter(Boolean));
}

// A version as discovery orders them: the numbers between its "." and "-", each piece that is
// no 32-bit number (an optional "+" before the digits aside) counting as 0, the shorter list
// padded with zeros.
function compareVersions(a, b) {
  const parts = (version) => version.split(/[.-]/).map((piece) => {
    const digits = piece.startsWith("+") ? piece.slice(1) : piece;
    return /^[0-9]+$/.test(digits) && Number(digits) <= 0xffffffff ? Number(digits) : 0;
  });
  const [x, y] = [parts(a), parts(b)];
  for (let i = 0; i < Math.max(x.length, y.length); i++) {
    const [l, r] = [x[i] ?? 0, y[i] ?? 0];
    if (l !== r) return l < r ? -1 : 1;
  }
  return 0;
}

// The `extension` table of an orbin.toml, when the editor's manifest reader takes the file:
// TOML whose `extension` table has the string keys `id`, `name`, `version` and `wasm`, and
// whose keys the reader knows have their types; null for any other file, which discovery passes
// over before it ever looks for the component.
function orbinManifest(text) {
  let doc;
  try {
    // The editor's reader skips a byte-order mark.
    doc = parseToml(text.startsWith("\uFEFF") ? text.slice(1) : text);
  } catch {
    return null;
  }
  const isTable = (v) => typeof v === "object" && v !== null && !Array.isArray(v) && !(v instanceof Date);
  const isString = (v) => typeof v === "string";
  const optional = (v, test) => v === undefined || test(v);
  const isStrings = (v) => Array.isArray(v) && v.every(isString);
  const isCommands = (v) => Array.isArray(v) && v.every((c) => isTable(c) && isString(c.id) && isString(c.title));
  const { extension, activation, contributes } = doc;
  const valid = isTable(extension) && ["id", "name", "version", "wasm"].every((key) => isString(extension[key])) &&
    optional(extension.description, isString) &&
    optional(activation, (a) => isTable(a) && optional(a.events, isStrings)) &&
    optional(contributes, (c) => isTable(c) && optional(c.languages, isStrings) && optional(c.commands, isCommands));
  return valid ? extension : null;
}

// The WebAssembly extensions in the user's and the built-in extension folders whose component
// file is missing, as failed entries: discovery takes such a folder for no extension at all, so
// the bootstrap's list leaves them out, and the user would never hear of them. The folders are
// read as discovery reads them: the user's first, only real folders inside, one extension per
// id (the highest version, the first of equal ones), disabled ids left out. `listed`: the ids
// the bootstrap answered, which discovery found in a folder that holds its component.
async function missingComponents(paths, listed) {
  const disabled = disabledExtensionIds();
  const found = new Map(); // id → {manifest, component}
  for (const dir of new Set([paths?.userExtensionsDir, paths?.builtinExtensionsDir])) {
    if (!dir) continue;
    const entries = await invoke("read_dir", { path: dir }).catch(() => []);
    const candidates = await Promise.all(entries.filter((entry) => entry.is_dir).map(async (entry) => {
      const text = await invoke("read_file", { path: `${entry.path}/orbin.toml` }).catch(() => null);
      const manifest = text === null ? null : orbinManifest(text);
      if (!manifest || listed.has(manifest.id)) return null;
      const component = componentIn(entry.path, manifest.wasm);
      if (await invoke("exists", { path: component }).catch(() => true)) return null;
      return { manifest, component };
    }));
    for (const candidate of candidates) {
      if (!candidate || (await disabled).has(candidate.manifest.id)) continue;
      const held = found.get(candidate.manifest.id);
      if (!held || compareVersions(candidate.manifest.version, held.manifest.version) > 0)
        found.set(candidate.manifest.id, candidate);
    }
  }
  return Array.from(found.values(), ({ manifest, component }) => ({
    id: manifest.id,
    name: manifest.name || manifest.id,
    state: "failed",
    reason: `its component file ${component} is missing`,
  }));
}

// `status`: the status-bar element; `editor`: the editor (editor.js), whose open file is
// mirrored: synced on open and (debounced) after edits, closed on close. The page names the
// workspace folder with `setWorkspaceFolder`. The provider calls answer the extensions' merged
// or first answers about the open file, or null when the extensions are not ready, the call
// failed, or the file was switched or edited while it ran (a stale answer); `ready` settles
// once they can be asked.
export function startExtensions({ status, editor }) {
  let doc = null; // {uri, languageId, version, edits, text: () => string}
  let folder = null;
  let wasmReady = false;
  let providers = false;
  let counts = "Extensions: starting…";
  let wasm = []; // {id, name, state: "loading" | "loaded" | "failed", reason}
  let hostState = "";

  function show() {
    const parts = [document.createTextNode(counts)];
    if (wasm.length) {
      parts.push(document.createTextNode(" · wasm: "));
      wasm.forEach((ext, i) => {
        if (i) parts.push(document.createTextNode(", "));
        const label = ext.state === "loaded" ? ext.name : `${ext.name} (${ext.state})`;
        const span = Object.assign(document.createElement("span"), { textContent: label, className: `ext ${ext.state}` });
        span.dataset.id = ext.id;
        span.title = ext.state === "failed" ? `${ext.id} failed to load: ${ext.reason}` : `${ext.id}: ${ext.state}`;
        parts.push(span);
      });
    }
    if (hostState) parts.push(document.createTextNode(` · ${hostState}`));
    status.replaceChildren(...parts);
  }
  show();

  let announceReady;
  const ready = new Promise((resolve) => { announceReady = resolve; });

  // ---- the mirror: the workspace folder and the open document -------------------------------
  function syncFolder() {
    if (!wasmReady) return Promise.resolve();
    return invoke("wasm_sync_workspace_folders", { folders: folder ? [folder] : [] })
      .catch((e) => console.warn(`wasm_sync_workspace_folders failed: ${e}`));
  }

  function setWorkspaceFolder(path) {
    if (path === folder) return;
    folder = path;
    syncFolder();
  }

  let syncTimer = 0;
  let pendingSync = null; // the sync of the latest edit, while it is on its way
  function syncDocument() {
    clearTimeout(syncTimer);
    syncTimer = 0;
    if (!wasmReady || !doc) return Promise.resolve();
    doc.version += 1;
    const sync = invoke("wasm_sync_document", { uri: doc.uri, languageId: doc.languageId, text: doc.text() })
      .catch((e) => console.warn(`wasm_sync_document failed: ${e}`));
    pendingSync = sync;
    return sync;
  }

  function openDocument(path, text) {
    const previous = doc;
    doc = { uri: fileUri(path), languageId: languageOf(path), version: 0, edits: 0, text };
    if (wasmReady && previous && previous.uri !== doc.uri)
      invoke("wasm_close_document", { uri: previous.uri }).catch(() => {});
    syncDocument();
  }

  function closeDocument() {
    clearTimeout(syncTimer);
    if (wasmReady && doc) invoke("wasm_close_document", { uri: doc.uri }).catch(() => {});
    doc = null;
  }

  function documentChanged() {
    if (!doc) return;
    // The answers asked for the old text are stale from here on.
    doc.edits += 1;
    clearTimeout(syncTimer);
    syncTimer = setTimeout(syncDocument, SYNC_DELAY_MS);
  }

  // The extensions read the mirrored text, so an edit waiting for its sync goes first.
  async function synced() {
    if (syncTimer) await syncDocument();
    else if (pendingSync) await pendingSync;
  }

  editor.on("open", (opened) => openDocument(opened.path, editor.text));
  editor.on("change", documentChanged);
  editor.on("close", closeDocument);

  // ---- provider calls -------------------------------------------------------------------------
  // Asks `cmd` about the open document; null when not ready, on failure, or when the document
  // was switched or edited before the answer came.
  async function ask(cmd, args = {}) {
    if (!providers || !doc) return null;
    // The caller's position belongs to the text as it is now.
    const asked = doc;
    const edits = asked.edits;
    await synced();
    if (doc !== asked || asked.edits !== edits) return null;
    const { uri, languageId, version } = asked;
    let answer;
    try {
      answer = await invoke(cmd, { uri, languageId, version, ...args });
    } catch (e) {
      console.warn(`${cmd} failed: ${e}`);
      return null;
    }
    return doc === asked && asked.edits === edits ? answer : null;
  }

  const at = (line, character) => ({ line, character });
  const features = {
    completion: (line, character) => ask("wasm_provide_completion_all", at(line, character)),
    hover: (line, character) => ask("wasm_provide_hover_all", at(line, character)),
    definition: (line, character) => ask("wasm_provide_definition_all", at(line, character)),
    symbols: () => ask("wasm_provide_document_symbols_all"),
    formatting: (tabSize, insertSpaces) => ask("wasm_provide_formatting_all", { tabSize, insertSpaces }),
  };

  // ---- which WebAssembly extensions loaded, and why the others did not -----------------------
  // The runtime lists the loaded ids; for an entry the loader could not load, loading it once
  // more answers the runtime's reason (and loads it, should the cause have gone meanwhile).
  async function nameExtensions() {
    let loaded;
    try {
      loaded = new Set(await invoke("wasm_list_extensions"));
    } catch (e) {
      loaded = new Set();
    }
    await Promise.all(wasm.map(async (ext) => {
      if (!ext.entry) return ext; // its component file is missing
      if (loaded.has(ext.id)) return Object.assign(ext, { state: "loaded" });
      if (!ext.entry.wasmBinary) return Object.assign(ext, { state: "failed", reason: "manifest has no wasm_binary" });
      try {
        await invoke("wasm_load_extension", { extensionId: ext.id, wasmPath: componentPath(ext.entry) });
        Object.assign(ext, { state: "loaded" });
      } catch (e) {
        Object.assign(ext, { state: "failed", reason: String(e) });
      }
    }));
    show();
  }

  // ---- the platform ---------------------------------------------------------------------------
  function connect(endpoint) {
    return new Promise((resolve, reject) => {
      const socket = new WebSocket(endpoint);
      let greeted = false;
      hostState = "host connecting";
      show();
      socket.addEventListener("message", (ev) => {
        if (greeted) return;
        greeted = true;
        hostState = "host connected";
        show();
        try {
          resolve(JSON.parse(ev.data));
        } catch (e) {
          resolve(null);
        }
      });
      socket.addEventListener("close", () => {
        hostState = "host disconnected";
        show();
        if (!greeted) reject(new Error(`no connection to the extension host at ${endpoint}`));
      });
    });
  }

  async function bringUp() {
    let onReady;
    const loadedAll = new Promise((resolve) => { onReady = resolve; });
    // The loading can end before the bootstrap answers, so the listener goes first.
    const unlisten = await listen(READY_EVENT, () => {
      wasmReady = true;
      syncFolder();
      syncDocument();
      onReady();
      setTimeout(() => {
        providers = true;
        announceReady();
      }, PROVIDER_DELAY_MS);
    });
    let answer;
    try {
      answer = await invoke("extension_platform_bootstrap");
    } catch (e) {
      unlisten();
      throw e;
    }
    const node = answer.extensions.filter((e) => e.kind === "node").length;
    const listed = answer.extensions.filter((e) => e.kind === "wasm")
      .map((entry) => ({ id: entry.id, name: entry.name || entry.id, state: "loading", entry }));
    const missing = await missingComponents(answer.paths, new Set(answer.extensions.map((e) => e.id)));
    wasm = [...listed, ...missing].sort((a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
    counts = wasm.length ? `Extensions: ${node} node` : `Extensions: ${node} node · 0 wasm`;
    show();
    if (listed.some((e) => e.entry.wasmBinary)) {
      loadedAll.then(nameExtensions);
    } else {
      // No loader runs, so no event comes.
      unlisten();
      if (wasm.length) nameExtensions();
    }
    return answer;
  }

  async function start() {
    try {
      return await bringUp();
    } catch (e) {
      counts = `Extensions: ${e}`;
      show();
      throw e;
    }
  }

  const started = start();
  const host = started.then((answer) => connect(answer.transport.endpoint));
  host.catch((e) => console.warn(String(e)));
  started.catch(() => {});
  return { setWorkspaceFolder, ...features, ready };
}
