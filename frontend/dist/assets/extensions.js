// The page side of the extension platform: brings it up at start, connects to the Node.js
// extension host, shows the extensions in the status bar, keeps the open file mirrored in the
// WebAssembly extensions and shows their hovers over the editor (editor.js).
import { EditorView } from "./vendor/codemirror.mjs";
import { invoke, listen } from "./bridge.js";

const READY_EVENT = "orbin-wasm-extensions-ready";
// After the ready event the documents go first; the providers follow this much later.
const PROVIDER_DELAY_MS = 200;
const HOVER_DELAY_MS = 300;
const SYNC_DELAY_MS = 300;

export function fileUri(path) {
  return "file://" + path.split("/").map(encodeURIComponent).join("/");
}

const languages = {
  c: "c", h: "c", cc: "cpp", cpp: "cpp", cxx: "cpp", hpp: "cpp", cs: "csharp", css: "css", go: "go",
  html: "html", java: "java", js: "javascript", mjs: "javascript", cjs: "javascript", json: "json",
  jsx: "javascriptreact", md: "markdown", py: "python", rb: "ruby", rs: "rust", sh: "shellscript",
  toml: "toml", ts: "typescript", tsx: "typescriptreact", txt: "plaintext", wit: "wit", xml: "xml",
  yaml: "yaml", yml: "yaml",
};

export function languageOf(path) {
  const name = path.split("/").pop();
  const dot = name.lastIndexOf(".");
  return (dot > 0 && languages[name.slice(dot + 1).toLowerCase()]) || "plaintext";
}

const isWordChar = (ch) => ch !== undefined && /[\p{L}\p{N}_]/u.test(ch);

// `status`: the status element; `editor`: the editor (editor.js), whose open file it follows;
// `hover`: the hover box. Answers `started`, settling with the bootstrap's answer, `host` with
// the extension host's greeting, `ready` when the WebAssembly extensions have loaded.
export function startExtensions({ status, editor, hover }) {
  const view = editor.view;
  let doc = null; // {uri, languageId, version}
  let wasmReady = false;
  let providers = false;
  let summary = "Extensions: starting…";
  let hostState = "";
  const show = () => { status.textContent = hostState ? `${summary} · ${hostState}` : summary; };
  show();

  let announceReady;
  const ready = new Promise((resolve) => { announceReady = resolve; });

  async function syncDocument() {
    if (!wasmReady || !doc) return;
    doc.version += 1;
    try {
      await invoke("wasm_sync_document", { uri: doc.uri, languageId: doc.languageId, text: editor.text() });
    } catch (e) {
      console.warn(`wasm_sync_document failed: ${e}`);
    }
  }

  function openDocument(path) {
    doc = { uri: fileUri(path), languageId: languageOf(path), version: 0 };
    hideHover();
    syncDocument();
  }

  function closeDocument() {
    hideHover();
    if (wasmReady && doc) invoke("wasm_close_document", { uri: doc.uri }).catch(() => {});
    doc = null;
  }

  let syncTimer = 0;
  editor.on("open", (opened) => openDocument(opened.path));
  editor.on("close", () => {
    clearTimeout(syncTimer);
    closeDocument();
  });
  editor.on("change", () => {
    hideHover();
    clearTimeout(syncTimer);
    syncTimer = setTimeout(syncDocument, SYNC_DELAY_MS);
  });

  // ---- hovers: the caret resting on a word, or the mouse over one ----------------------------
  let hoverTimer = 0;
  let hoverRequest = 0;
  function hideHover() {
    hoverRequest += 1;
    hover.hidden = true;
  }
  function hoverSoon(offset, point) {
    clearTimeout(hoverTimer);
    hoverTimer = setTimeout(() => requestHover(offset, point), HOVER_DELAY_MS);
  }
  async function requestHover(offset, point) {
    const text = view.state.doc;
    if (!providers || !doc || offset < 0) return hideHover();
    const after = text.sliceString(offset, offset + 2);
    const before = text.sliceString(Math.max(0, offset - 2), offset);
    if (!isWordChar([...after][0]) && !isWordChar([...before].pop())) return hideHover();
    const at = text.lineAt(offset);
    const line = at.number - 1;
    const character = offset - at.from; // UTF-16 units, as the editor counts
    const request = ++hoverRequest;
    const { uri, languageId, version } = doc;
    let answer;
    try {
      answer = await invoke("wasm_provide_hover_all", { uri, languageId, version, line, character });
    } catch (e) {
      console.warn(`wasm_provide_hover_all failed: ${e}`);
      answer = null;
    }
    if (request !== hoverRequest) return; // the caret or the text moved meanwhile
    const contents = answer && Array.isArray(answer.contents) ? answer.contents.filter((c) => c !== "") : [];
    if (contents.length === 0) return hideHover();
    hover.replaceChildren(...contents.map((c) => Object.assign(document.createElement("div"), { textContent: c })));
    const box = hover.offsetParent?.getBoundingClientRect() ?? { left: 0, top: 0 };
    const coords = point ?? view.coordsAtPos(offset);
    if (!coords) return hideHover();
    hover.style.left = `${Math.max(0, coords.left - box.left)}px`;
    hover.style.top = `${Math.max(0, coords.bottom - box.top)}px`;
    hover.hidden = false;
  }
  editor.addExtension(
    EditorView.updateListener.of((update) => {
      if (!update.selectionSet && !update.focusChanged) return;
      const range = update.state.selection.main;
      if (document.activeElement !== update.view.contentDOM || !range.empty) return hideHover();
      hoverSoon(range.head, null);
    }),
  );
  view.contentDOM.addEventListener("mousemove", (ev) => {
    const offset = view.posAtCoords({ x: ev.clientX, y: ev.clientY }, false);
    hoverSoon(offset ?? -1, { left: ev.clientX, bottom: ev.clientY + 16 });
  });
  view.contentDOM.addEventListener("mouseleave", () => clearTimeout(hoverTimer));
  view.scrollDOM.addEventListener("scroll", hideHover);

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
    // The loading can end before the bootstrap answers, so the listener goes first.
    const unlisten = await listen(READY_EVENT, () => {
      wasmReady = true;
      syncDocument();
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
    const kinds = { node: 0, wasm: 0 };
    for (const ext of answer.extensions) kinds[ext.kind] = (kinds[ext.kind] ?? 0) + 1;
    summary = `Extensions: ${kinds.node} node · ${kinds.wasm} wasm`;
    show();
    if (kinds.wasm === 0) unlisten();
    return answer;
  }

  async function start() {
    try {
      return await bringUp();
    } catch (e) {
      summary = `Extensions: ${e}`;
      show();
      throw e;
    }
  }

  const started = start();
  const host = started.then((answer) => connect(answer.transport.endpoint));
  host.catch((e) => console.warn(String(e)));
  started.catch(() => {});
  return { started, host, ready };
}
