// The page side of the extension platform: brings it up at start, connects to the Node.js
// extension host, shows the extensions in the status bar, keeps the open file mirrored in the
// WebAssembly extensions and shows their hovers over the text view.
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

// Line and character (UTF-16 units, as the text view counts) of an offset into `text`.
function positionOf(text, offset) {
  const before = text.slice(0, offset);
  const line = before.split("\n").length - 1;
  return { line, character: offset - (before.lastIndexOf("\n") + 1) };
}

// Geometry of the text view, which shows unwrapped lines in one font: where a character is
// drawn and which character is under a point. Prefix widths come from the font itself, so wide
// characters and tabs land where the view draws them.
function textGeometry(area) {
  const canvas = document.createElement("canvas").getContext("2d");
  const measure = () => {
    const style = getComputedStyle(area);
    canvas.font = `${style.fontSize} ${style.fontFamily}`;
    const tab = " ".repeat(Number(style.tabSize) || 8);
    return {
      style,
      lineHeight: parseFloat(style.lineHeight) || parseFloat(style.fontSize) * 1.2,
      width: (prefix) => canvas.measureText(prefix.replace(/\t/g, tab)).width,
    };
  };
  return {
    // The view-relative point under the start of `character` on `line`.
    pointOf(text, line, character) {
      const m = measure();
      const lineText = text.split("\n")[line] ?? "";
      return {
        x: parseFloat(m.style.paddingLeft) + m.width(lineText.slice(0, character)) - area.scrollLeft,
        y: parseFloat(m.style.paddingTop) + (line + 1) * m.lineHeight - area.scrollTop,
      };
    },
    // The offset of the character under the view-relative point, or -1 beside the text.
    offsetAt(text, x, y) {
      const m = measure();
      const lines = text.split("\n");
      const line = Math.floor((y - parseFloat(m.style.paddingTop) + area.scrollTop) / m.lineHeight);
      if (line < 0 || line >= lines.length) return -1;
      const px = x - parseFloat(m.style.paddingLeft) + area.scrollLeft;
      const lineText = lines[line];
      let start = 0;
      for (let i = 0; i < line; i++) start += lines[i].length + 1;
      for (let c = 0; c < lineText.length; c++) {
        if (px < m.width(lineText.slice(0, c + 1))) return px < 0 ? -1 : start + c;
      }
      return -1;
    },
  };
}

// `view`: the status element, the text view and the hover box. Answers the controller: the
// page tells it which file is open; `started` settles with the bootstrap's answer, `host` with
// the extension host's greeting, `ready` when the WebAssembly extensions have loaded.
export function startExtensions({ status, text, hover }) {
  const geometry = textGeometry(text);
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
      await invoke("wasm_sync_document", { uri: doc.uri, languageId: doc.languageId, text: text.value });
    } catch (e) {
      console.warn(`wasm_sync_document failed: ${e}`);
    }
  }

  function openDocument(path) {
    const previous = doc;
    doc = { uri: fileUri(path), languageId: languageOf(path), version: 0 };
    hideHover();
    if (wasmReady && previous && previous.uri !== doc.uri)
      invoke("wasm_close_document", { uri: previous.uri }).catch(() => {});
    syncDocument();
  }

  let syncTimer = 0;
  text.addEventListener("input", () => {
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
    const value = text.value;
    if (!providers || !doc || offset < 0) return hideHover();
    if (!isWordChar(value[offset]) && !isWordChar(value[offset - 1])) return hideHover();
    const { line, character } = positionOf(value, offset);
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
    const at = point ?? geometry.pointOf(value, line, character);
    hover.style.left = `${text.offsetLeft + Math.max(0, at.x)}px`;
    hover.style.top = `${text.offsetTop + Math.max(0, at.y)}px`;
    hover.hidden = false;
  }
  const caretMoved = () => {
    if (document.activeElement !== text || text.selectionStart !== text.selectionEnd) return hideHover();
    hoverSoon(text.selectionStart, null);
  };
  document.addEventListener("selectionchange", caretMoved);
  text.addEventListener("keyup", caretMoved);
  text.addEventListener("mousemove", (ev) => {
    const box = text.getBoundingClientRect();
    const x = ev.clientX - box.left, y = ev.clientY - box.top;
    hoverSoon(geometry.offsetAt(text.value, x, y), { x, y: y + 16 });
  });
  text.addEventListener("mouseleave", () => clearTimeout(hoverTimer));
  text.addEventListener("scroll", hideHover);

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
  return { openDocument, started, host, ready };
}
