// The start-up module: window geometry saving, native-menu handling, title-bar dragging,
// link opening, and a small workbench over the native commands (explorer, editor, search,
// terminal, git status, extensions). An edit is never dropped without the user's word:
// switching files, opening a folder and closing the window ask first.
import { invoke, listen } from "./bridge.js";
import { createEditor } from "./editor.js";
import { fileUri, pathOfUri, startExtensions } from "./extensions.js";
import { languageFeatures } from "./language.js";
import { FitAddon } from "./vendor/addon-fit.mjs";
import { Terminal } from "./vendor/xterm.mjs";
import {
  copyLineDown, copyLineUp, moveLineDown, moveLineUp, addCursorAbove, addCursorBelow, selectParentSyntax,
  selectSelectionMatches, openSearchPanel, EditorView,
} from "./vendor/codemirror.mjs";

const $ = (id) => document.getElementById(id);
const status = (text) => { $("status").textContent = text; };
const sep = "/";
const baseName = (path) => path.split(sep).pop();

// Files above this size open read-only; the whole file still goes through the bridge.
const READ_ONLY_ABOVE = 16 * 1024 * 1024;
// Files above this size are not read at all.
const SHOW_AT_MOST = 128 * 1024 * 1024;
// The folders offered by Open Recent, newest first.
const RECENT_KEY = "orbin.recentFolders";
const RECENT_KEEP = 10;
// The explorer and the git line refresh this long after the last change on disk.
const REFRESH_DELAY_MS = 300;

// ---- window geometry: 500 ms after the last resize, and when the page goes away ----------
let resizeTimer = 0;
const saveWindowState = () => invoke("save_window_state", { label: "main" }).catch(() => {});
window.addEventListener("resize", () => {
  clearTimeout(resizeTimer);
  resizeTimer = setTimeout(saveWindowState, 500);
});
window.addEventListener("pagehide", saveWindowState);

// ---- title-bar dragging: a left press on the strip, not on one of its controls -----------
$("titlebar").addEventListener("mousedown", (ev) => {
  if (ev.button !== 0 || ev.target.closest("button, input, a")) return;
  if (ev.detail === 2) invoke("plugin:window|internal_toggle_maximize").catch(() => {});
  else invoke("plugin:window|start_dragging").catch(() => {});
});

// ---- links open in the system browser ---------------------------------------------------
document.addEventListener("click", (ev) => {
  const link = ev.target.closest("a[href]");
  if (!link) return;
  const href = link.href;
  if (/^(mailto:|https?:\/\/)/.test(href)) {
    ev.preventDefault();
    invoke("plugin:shell|open", { path: href }).catch((e) => status(`Could not open ${href}: ${e}`));
  }
});

// ---- prompts: a question with buttons, answered with the chosen button's label ------------
// Escape answers the last button (Cancel by convention), and so does a second question asked
// while one is open.
function ask(message, buttons) {
  const dialog = $("prompt");
  if (dialog.open) return Promise.resolve(buttons[buttons.length - 1]);
  $("prompt-text").textContent = message;
  return new Promise((resolve) => {
    const done = (answer) => {
      dialog.close();
      resolve(answer);
    };
    $("prompt-buttons").replaceChildren(
      ...buttons.map((label, i) => {
        const button = document.createElement("button");
        button.textContent = label;
        button.dataset.answer = label;
        if (i === 0) button.className = "primary";
        button.addEventListener("click", () => done(label));
        return button;
      }),
    );
    dialog.oncancel = (ev) => {
      ev.preventDefault();
      done(buttons[buttons.length - 1]);
    };
    dialog.showModal();
    $("prompt-buttons").firstChild.focus();
  });
}

// ---- the picker: a filtered list for the palette, quick open and recent folders -----------
// `source(query)` answers [{label, detail?, run}] (or a promise of them) for the typed text.
function pick(placeholder, source) {
  const box = $("picker");
  const input = $("picker-input");
  const list = $("picker-list");
  let items = [];
  let chosen = 0;
  let asked = 0;
  const render = () => {
    list.replaceChildren(
      ...items.map((item, i) => {
        const li = document.createElement("li");
        li.textContent = item.label;
        if (item.detail) li.append(Object.assign(document.createElement("span"), { textContent: item.detail }));
        if (i === chosen) li.className = "chosen";
        li.addEventListener("mousedown", (ev) => {
          ev.preventDefault();
          finish(item);
        });
        return li;
      }),
    );
  };
  const refresh = async () => {
    const mine = ++asked;
    const found = await source(input.value);
    if (mine !== asked) return;
    items = found;
    chosen = 0;
    render();
  };
  const finish = (item) => {
    box.hidden = true;
    input.oninput = input.onkeydown = input.onblur = null;
    if (item) item.run();
    else editor.view.focus();
  };
  input.value = "";
  input.placeholder = placeholder;
  input.oninput = refresh;
  input.onblur = () => finish(null);
  input.onkeydown = (ev) => {
    if (ev.key === "Escape") finish(null);
    else if (ev.key === "Enter") finish(items[chosen] ?? null);
    else if (ev.key === "ArrowDown" || ev.key === "ArrowUp") {
      chosen = Math.max(0, Math.min(items.length - 1, chosen + (ev.key === "ArrowDown" ? 1 : -1)));
      render();
    } else return;
    ev.preventDefault();
  };
  box.hidden = false;
  input.focus();
  refresh();
}

// ---- the workbench ------------------------------------------------------------------------
const editor = createEditor($("text"));
const extensions = startExtensions({ status: $("extensions"), editor });
const params = new URLSearchParams(location.search);
const folderUri = params.get("folder");
let root = pathOfUri(folderUri);
extensions.setWorkspaceFolder(root);
const language = languageFeatures(extensions, editor, {
  openLocation: (path, range) => openFile(path, { line: range.start.line + 1, column: range.start.character + 1 }),
  status,
  outline: $("outline"),
});
// What the open file was on disk when it was read or saved: a later save checks it is still so.
let onDisk = null; // {size, modified, hash}

function showTitle() {
  const parts = [];
  if (editor.doc) parts.push(`${editor.modified ? "● " : ""}${baseName(editor.doc.path)}`);
  if (root) parts.push(baseName(root) || root);
  parts.push("Orbin");
  const title = parts.join(" — ");
  if (document.title === title) return;
  document.title = title;
  invoke("set_window_title", { label: "main", title }).catch(() => {});
}

function showModified() {
  const modified = editor.modified;
  $("modified").hidden = !modified;
  $("save").disabled = !editor.doc || editor.doc.readOnly;
  showTitle();
}
editor.on("change", showModified);
editor.addExtension(EditorView.updateListener.of((update) => {
  if (update.selectionSet || update.docChanged) showPosition();
}));
function showPosition() {
  if (!editor.doc) return void ($("position").textContent = "");
  const state = editor.view.state;
  const head = state.selection.main.head;
  const line = state.doc.lineAt(head);
  $("position").textContent = `Ln ${line.number}, Col ${head - line.from + 1}`;
}

function showPane(which) {
  $("welcome").hidden = which !== "welcome";
  $("note").hidden = which !== "note";
  $("text").hidden = which !== "editor";
}

function showNote(path, message) {
  editor.clear();
  onDisk = null;
  $("path").textContent = path;
  $("note").textContent = message;
  showPane("note");
  showModified();
  status(message);
}

// Settles true when the open file's edits may go: there are none, the user saved them, or the
// user chose to drop them.
async function mayLeaveFile(doing) {
  if (!editor.doc || !editor.modified) return true;
  const name = baseName(editor.doc.path);
  const answer = await ask(`${name} has unsaved changes. Save them before ${doing}?`, ["Save", "Don't Save", "Cancel"]);
  if (answer === "Cancel") return false;
  if (answer === "Don't Save") return true;
  return saveFile();
}

// `info`: the file's stat when the caller has just read it.
async function diskState(path, info = null) {
  const [stat, hash] = await Promise.all([info ?? invoke("stat", { path }), invoke("file_hash", { path })]);
  return { size: stat.size, modified: stat.modified, hash };
}
const sameOnDisk = (a, b) => a && b && a.size === b.size && a.modified === b.modified && a.hash === b.hash;

// Opens `path` in the editor, the caret at `at` ({line, column}, 1-based) when given.
async function openFile(path, at = null) {
  if (editor.doc?.path === path && !$("text").hidden) {
    if (at) editor.goTo(at.line, at.column);
    return true;
  }
  if (!(await mayLeaveFile("opening another file"))) return false;
  try {
    const info = await invoke("stat", { path });
    if (info.is_dir) return status(`${path} is a folder`), false;
    if (info.size > SHOW_AT_MOST) return showNote(path, `${path} is too large to show (${info.size} bytes).`), false;
    const state = await diskState(path, info);
    const bytes = new Uint8Array(await invoke("read_file_bytes", { path }));
    const shown = editor.show(path, bytes, { readOnlyAbove: READ_ONLY_ABOVE });
    if (shown.binary) return showNote(path, `${path} is a binary file (${bytes.length} bytes); it is not shown.`), false;
    onDisk = state;
    $("path").textContent = path;
    showPane("editor");
    showModified();
    const notes = [];
    if (!shown.utf8) notes.push("not UTF-8: read-only, undecodable bytes marked");
    else if (shown.readOnly) notes.push(`over ${READ_ONLY_ABOVE >> 20} MB: read-only`);
    if (shown.plain) notes.push("large file: no highlighting");
    status(notes.length ? `Opened ${path} (${notes.join("; ")})` : `Opened ${path}`);
    if (at) editor.goTo(at.line, at.column);
    else editor.view.focus();
    showPosition();
    return true;
  } catch (e) {
    status(`${path}: ${e}`);
    return false;
  }
}

// Writes the editor's text to `path`.
async function writeTo(path) {
  const content = Array.from(editor.bytes());
  await invoke("write_file_bytes", { path, content });
}

// Settles true when the open file is saved.
async function saveFile() {
  const doc = editor.doc;
  if (!doc) return false;
  if (doc.readOnly) {
    status(`${doc.path} is read-only here; use Save As to write a copy`);
    return false;
  }
  try {
    let now = null;
    try {
      now = await diskState(doc.path);
    } catch (e) {
      now = null; // gone from disk: saving puts it back
    }
    if (now && !sameOnDisk(now, onDisk)) {
      const answer = await ask(`${baseName(doc.path)} changed on disk since it was opened or last saved. Overwrite it?`, [
        "Overwrite", "Cancel",
      ]);
      if (answer !== "Overwrite") {
        status(`Not saved: ${doc.path} changed on disk`);
        return false;
      }
    }
    await writeTo(doc.path);
    editor.markSaved();
    showModified();
    status(`Saved ${doc.path}`);
    onDisk = await diskState(doc.path).catch(() => null);
    refreshSoon([doc.path]);
    return true;
  } catch (e) {
    status(`Could not save ${doc.path}: ${e}`);
    return false;
  }
}

async function saveFileAs() {
  const doc = editor.doc;
  if (!doc) return false;
  let path;
  try {
    path = await invoke("plugin:dialog|save", { title: "Save As", defaultPath: doc.path });
  } catch (e) {
    status(`Save As failed: ${e}`);
    return false;
  }
  if (typeof path !== "string") return false;
  try {
    await writeTo(path);
    editor.markSaved();
    status(`Saved ${path}`);
    refreshSoon([path]);
    return openFile(path);
  } catch (e) {
    status(`Could not save ${path}: ${e}`);
    return false;
  }
}

async function newFile() {
  if (!(await mayLeaveFile("creating a new file"))) return;
  let path;
  try {
    path = await invoke("plugin:dialog|save", { title: "New File", defaultPath: root ?? undefined });
  } catch (e) {
    return status(`New File failed: ${e}`);
  }
  if (typeof path !== "string") return;
  try {
    if (!(await invoke("exists", { path }))) await invoke("write_file_bytes", { path, content: [] });
    refreshSoon([path]);
    await openFile(path);
  } catch (e) {
    status(`Could not create ${path}: ${e}`);
  }
}

// Asks for a file (or a folder) with the system dialog and hands its path to `then`.
async function pickPath(directory, title, then) {
  try {
    const path = await invoke("plugin:dialog|open", { directory, multiple: false, title });
    if (typeof path === "string") await then(path);
  } catch (e) {
    status(`${title} failed: ${e}`);
  }
}
const pickFile = () => pickPath(false, "Open File", openFile);

async function closeEditor() {
  if (!editor.doc || !(await mayLeaveFile("closing it"))) return;
  editor.clear();
  onDisk = null;
  $("path").textContent = "";
  showPane("welcome");
  showModified();
}

$("save").addEventListener("click", saveFile);

// ---- folders --------------------------------------------------------------------------------
async function recentFolders() {
  try {
    const stored = await invoke("storage_get", { key: RECENT_KEY });
    const list = stored ? JSON.parse(stored) : [];
    return Array.isArray(list) ? list.filter((p) => typeof p === "string") : [];
  } catch (e) {
    return [];
  }
}

async function rememberFolder(path) {
  const list = [path, ...(await recentFolders()).filter((p) => p !== path)].slice(0, RECENT_KEEP);
  await invoke("storage_set", { key: RECENT_KEY, value: JSON.stringify(list) }).catch(() => {});
}

// Goes to the page of another folder, once the open file's edits are settled and the page's
// shells are ended.
async function openFolder(path) {
  if (!(await mayLeaveFile("opening another folder"))) return;
  await endTerminals();
  leaving = true;
  location.assign(`/?folder=${encodeURIComponent(fileUri(path))}`);
}

const pickFolder = () => pickPath(true, "Open Folder", openFolder);
$("open-folder").addEventListener("click", pickFolder);

async function openRecent() {
  const folders = await recentFolders();
  if (folders.length === 0) return status("No recent folders yet");
  pick("Open a recent folder", (query) =>
    folders
      .filter((p) => p.toLowerCase().includes(query.toLowerCase()))
      .map((p) => ({ label: baseName(p) || p, detail: p, run: () => openFolder(p) })),
  );
}

// ---- the explorer: each shown folder's list, refreshed in place when its folder changes ----
const shownFolders = new Map(); // folder path -> its <ul>

function treeItem(dir, entry) {
  const li = document.createElement("li");
  const path = dir + sep + entry.name;
  li.textContent = entry.name;
  li.className = entry.is_dir ? "dir" : "file";
  li.title = path;
  li.dataset.name = entry.name;
  li.addEventListener("click", async (ev) => {
    ev.stopPropagation();
    if (!entry.is_dir) return openFile(path);
    if (li.classList.toggle("open")) {
      const sub = document.createElement("ul");
      sub.className = "tree";
      li.append(sub);
      await fillTree(sub, path);
    } else {
      li.querySelector("ul")?.remove();
      for (const folder of shownFolders.keys()) if (folder === path || folder.startsWith(path + sep)) shownFolders.delete(folder);
    }
  });
  return li;
}

// Fills `list` with the entries of `dir`, keeping the items (and their open sub-folders) of
// entries it already shows.
async function fillTree(list, dir) {
  let entries;
  try {
    entries = await invoke("read_dir", { path: dir });
  } catch (e) {
    status(`${dir}: ${e}`);
    return false;
  }
  shownFolders.set(dir, list);
  const kept = new Map();
  for (const li of list.children) kept.set(`${li.className.startsWith("dir") ? "d" : "f"}:${li.dataset.name}`, li);
  list.replaceChildren(...entries.map((entry) => kept.get(`${entry.is_dir ? "d" : "f"}:${entry.name}`) ?? treeItem(dir, entry)));
  return true;
}

function showGit() {
  if (!root) return;
  invoke("git_status", { path: root })
    .then((s) => { $("git").textContent = `⎇ ${s.branch} · ${s.changes.length} changes`; })
    .catch(() => { $("git").textContent = ""; });
}

// Changed paths wait here until the disk has been quiet for a moment.
const changedPaths = new Set();
let refreshTimer = 0;
function refreshSoon(paths) {
  for (const p of paths) changedPaths.add(p);
  clearTimeout(refreshTimer);
  refreshTimer = setTimeout(refreshViews, REFRESH_DELAY_MS);
}
function refreshViews() {
  const folders = new Set();
  for (const p of changedPaths) {
    const parent = p.slice(0, p.lastIndexOf(sep));
    if (shownFolders.has(parent)) folders.add(parent);
    if (shownFolders.has(p)) folders.add(p);
  }
  changedPaths.clear();
  for (const folder of folders) fillTree(shownFolders.get(folder), folder);
  showGit();
}

let watchId = null;
const gitIndex = new Set();
async function watchFolder() {
  for (const name of ["index", "index.lock"]) gitIndex.add(`${root}/.git/${name}`);
  await listen("watch-batch", ({ payload }) => {
    if (payload.watch_id !== watchId) return;
    // git_status itself may rewrite the index; that is no change to show.
    const paths = payload.events.map((e) => e.path).filter((p) => !gitIndex.has(p));
    if (paths.length) refreshSoon(paths);
  });
  try {
    watchId = await invoke("watch_start", { paths: [root], options: { recursive: true, debounce_ms: 100 } });
  } catch (e) {
    status(`Not watching ${root}: ${e}`);
  }
}

// ---- search: files by name and lines by text; a hit opens at its place -------------------
$("search").addEventListener("submit", async (ev) => {
  ev.preventDefault();
  const query = $("query").value;
  if (!root || !query) return;
  const results = $("results");
  results.replaceChildren();
  const add = (label, path, at) => {
    const li = document.createElement("li");
    li.textContent = label;
    li.title = path;
    li.addEventListener("click", () => openFile(path, at));
    results.append(li);
  };
  try {
    const [files, lines] = await Promise.all([
      invoke("search_files", { root, pattern: query, options: { max_results: 50 } }),
      invoke("search_text", { root, query, options: { max_results: 200, case_sensitive: false, is_regex: false } }),
    ]);
    for (const f of files) add(f.name, f.path, null);
    const encoder = new TextEncoder();
    const decoder = new TextDecoder();
    for (const m of lines) {
      // The column counts bytes; the editor counts UTF-16 units.
      const column = decoder.decode(encoder.encode(m.line_content).subarray(0, m.column)).length + 1;
      add(`${m.path.slice(root.length + 1)}:${m.line_number}: ${m.line_content.trim()}`, m.path, { line: m.line_number, column });
    }
    status(`${files.length} files, ${lines.length} lines match "${query}"`);
  } catch (e) {
    status(`Search failed: ${e}`);
  }
});

function quickOpen() {
  if (!root) return status("Open a folder to find its files by name");
  pick("Go to a file by name", async (query) => {
    if (!query) return [];
    try {
      const files = await invoke("search_files", { root, pattern: query, options: { max_results: 50 } });
      return files.map((f) => ({ label: f.name, detail: f.path.slice(root.length + 1), run: () => openFile(f.path) }));
    } catch (e) {
      status(`Search failed: ${e}`);
      return [];
    }
  });
}

// ---- terminals: sessions the page started, one shown at a time ---------------------------
const terminals = new Map(); // terminal id -> {term, fit, element, tab}
let shownTerminal = null;
const panelOpen = () => !document.body.classList.contains("panel-hidden");

function showTerminal(id) {
  shownTerminal = id;
  for (const [tid, t] of terminals) {
    t.element.hidden = tid !== id;
    t.tab.classList.toggle("chosen", tid === id);
  }
  const t = terminals.get(id);
  if (t && panelOpen()) {
    t.fit.fit();
    t.term.focus();
  }
}

async function newTerminal() {
  document.body.classList.remove("panel-hidden");
  const element = document.createElement("div");
  element.className = "session";
  $("terminal").append(element);
  const term = new Terminal({
    fontFamily: '"DejaVu Sans Mono", monospace', fontSize: 12, cursorBlink: true,
    theme: { background: "#11141b", foreground: "#d8dee9" },
  });
  const fit = new FitAddon();
  term.loadAddon(fit);
  term.open(element);
  fit.fit();
  let id;
  try {
    id = await invoke("terminal_spawn", { shell: null, args: null, cwd: root, env: null, cols: term.cols, rows: term.rows });
  } catch (e) {
    term.write(`Terminal failed: ${e}\r\n`);
    return;
  }
  const tab = document.createElement("button");
  tab.textContent = String(terminals.size + 1);
  tab.title = `Terminal ${id}`;
  tab.addEventListener("click", () => showTerminal(id));
  $("terminal-tabs").append(tab);
  terminals.set(id, { term, fit, element, tab, alive: true });
  term.onData((data) => invoke("terminal_write", { terminalId: id, data }).catch(() => {}));
  term.onResize(({ cols, rows }) => invoke("terminal_resize", { terminalId: id, cols, rows }).catch(() => {}));
  showTerminal(id);
}

listen("terminal-data", ({ payload }) => {
  terminals.get(payload.terminal_id)?.term.write(payload.data);
}).catch(() => {});
listen("terminal-exit", ({ payload }) => {
  const t = terminals.get(payload.terminal_id);
  if (!t) return;
  t.alive = false;
  t.term.write(`\r\n[process exited with code ${payload.exit_code}]\r\n`);
}).catch(() => {});

new ResizeObserver(() => {
  const t = terminals.get(shownTerminal);
  if (t && panelOpen()) t.fit.fit();
}).observe($("terminal"));

// Hides or shows the panel; the sessions keep running. The first showing starts one.
function toggleTerminal() {
  if (panelOpen() && terminals.size > 0) {
    document.body.classList.add("panel-hidden");
    editor.view.focus();
    return;
  }
  document.body.classList.remove("panel-hidden");
  if (terminals.size === 0) newTerminal();
  else showTerminal(shownTerminal);
}

async function endTerminals() {
  await Promise.all(
    [...terminals].filter(([, t]) => t.alive).map(([id]) => invoke("terminal_kill", { terminalId: id }).catch(() => {})),
  );
  if (watchId !== null) await invoke("watch_stop", { id: watchId }).catch(() => {});
}

$("new-terminal").addEventListener("click", newTerminal);

// The panel's height follows the splitter above it.
$("splitter").addEventListener("pointerdown", (ev) => {
  const splitter = $("splitter");
  splitter.setPointerCapture(ev.pointerId);
  const move = (e) => {
    const height = Math.max(60, Math.min(window.innerHeight - 160, window.innerHeight - e.clientY - 22));
    document.body.style.setProperty("--panel-height", `${height}px`);
  };
  splitter.addEventListener("pointermove", move);
  splitter.addEventListener("pointerup", () => splitter.removeEventListener("pointermove", move), { once: true });
});

// ---- zoom -----------------------------------------------------------------------------------
const ZOOM_KEY = "orbin.zoom";
let zoom = Number(localStorage.getItem(ZOOM_KEY)) || 1;
function setZoom(value) {
  zoom = Math.min(3, Math.max(0.5, Math.round(value * 10) / 10));
  document.documentElement.style.zoom = String(zoom);
  localStorage.setItem(ZOOM_KEY, String(zoom));
  status(`Zoom ${Math.round(zoom * 100)}%`);
}
if (zoom !== 1) document.documentElement.style.zoom = String(zoom);

// ---- welcome and about ----------------------------------------------------------------------
// `folders`: the recent folders when the caller has just read them.
async function showWelcome(folders = null) {
  showPane("welcome");
  folders ??= await recentFolders();
  const list = $("recent-list");
  list.replaceChildren();
  if (folders.length) list.append("Recent: ");
  folders.forEach((p, i) => {
    const a = Object.assign(document.createElement("a"), { href: "#", textContent: baseName(p) || p, title: p });
    a.addEventListener("click", (ev) => {
      ev.preventDefault();
      openFolder(p);
    });
    if (i) list.append(" · ");
    list.append(a);
  });
  if (editor.doc) {
    const back = Object.assign(document.createElement("a"), { href: "#", textContent: `Back to ${baseName(editor.doc.path)}` });
    back.addEventListener("click", (ev) => {
      ev.preventDefault();
      showPane("editor");
    });
    list.append(document.createElement("br"), back);
  }
}

async function showAbout() {
  const [name, version] = await nameAndVersion.catch(() => ["Orbin", "?"]);
  invoke("plugin:dialog|message", { message: `${name} ${version}\nA small code editor.`, title: `About ${name}` }).catch(() => {});
}

// ---- closing the window: the shell asks first ----------------------------------------------
let leaving = false;
window.addEventListener("orbin-close-requested", (ev) => {
  if (leaving || !editor.modified) return; // close at once
  ev.preventDefault();
  mayLeaveFile("closing the window").then((ok) => {
    if (!ok) return;
    leaving = true;
    closeWindow();
  });
});
function closeWindow() {
  invoke("close_window", { label: "main" }).catch((e) => status(`Could not close the window: ${e}`));
}

// ---- actions: the command palette lists them; the native menu runs them by id --------------
const withEditor = (command) => () => {
  if (!editor.doc) return status("No file is open");
  command(editor.view);
  editor.view.focus();
};
const actions = [
  ["new_file", "New File", newFile],
  ["open_file", "Open File…", pickFile],
  ["open_folder", "Open Folder…", pickFolder],
  ["open_recent", "Open Recent…", openRecent],
  ["save", "Save", saveFile],
  ["save_as", "Save As…", saveFileAs],
  ["save_all", "Save All", saveFile],
  ["close_editor", "Close Editor", closeEditor],
  ["close_window", "Close Window", closeWindow],
  ["find", "Find", withEditor(openSearchPanel)],
  ["replace", "Replace", withEditor(openSearchPanel)],
  ["find_in_files", "Find in Files", () => $("query").focus()],
  ["search", "Search", () => $("query").focus()],
  ["explorer", "Explorer", () => $("tree").scrollIntoView()],
  ["go_to_file", "Go to File…", quickOpen],
  ["go_to_line", "Go to Line/Column…", withEditor(() => editor.goToLine())],
  ["format_document", "Format Document", withEditor(() => language.formatDocument())],
  ["expand_selection", "Expand Selection", withEditor(selectParentSyntax)],
  ["copy_line_up", "Copy Line Up", withEditor(copyLineUp)],
  ["copy_line_down", "Copy Line Down", withEditor(copyLineDown)],
  ["move_line_up", "Move Line Up", withEditor(moveLineUp)],
  ["move_line_down", "Move Line Down", withEditor(moveLineDown)],
  ["add_cursor_above", "Add Cursor Above", withEditor(addCursorAbove)],
  ["add_cursor_below", "Add Cursor Below", withEditor(addCursorBelow)],
  ["select_all_occurrences", "Select All Occurrences", withEditor(selectSelectionMatches)],
  ["command_palette", "Command Palette…", () => commandPalette()],
  ["terminal", "Toggle Terminal", toggleTerminal],
  ["new_terminal", "New Terminal", newTerminal],
  ["zoom_in", "Zoom In", () => setZoom(zoom + 0.1)],
  ["zoom_out", "Zoom Out", () => setZoom(zoom - 0.1)],
  ["reset_zoom", "Reset Zoom", () => setZoom(1)],
  ["welcome", "Welcome", showWelcome],
  ["about", "About", showAbout],
];
const actionById = new Map(actions.map(([id, label, run]) => [id, { label, run }]));

function commandPalette() {
  pick("Run a command", (query) =>
    actions
      .filter(([id, label]) => id !== "command_palette" && label.toLowerCase().includes(query.toLowerCase()))
      .map(([, label, run]) => ({ label, run })),
  );
}

// The labels of the native menu's items this page has no function for.
const unserved = {
  new_window: "New Window", open_view: "Open View", shrink_selection: "Shrink Selection",
  source_control: "Source Control", debug: "Run and Debug", extensions: "Extensions", problems: "Problems",
  output: "Output", debug_console: "Debug Console", toggle_fullscreen: "Toggle Full Screen", back: "Back",
  forward: "Forward", go_to_symbol: "Go to Symbol in Workspace", go_to_definition: "Go to Definition",
  go_to_references: "Go to References", start_debugging: "Start Debugging",
  run_without_debugging: "Run Without Debugging", stop_debugging: "Stop Debugging",
  restart_debugging: "Restart Debugging", toggle_breakpoint: "Toggle Breakpoint", split_terminal: "Split Terminal",
  run_task: "Run Task", run_build_task: "Run Build Task", documentation: "Documentation",
  release_notes: "Release Notes", keyboard_shortcuts: "Keyboard Shortcuts Reference", report_issue: "Report Issue",
  replace_in_files: "Replace in Files",
};

window.addEventListener("orbin-native-menu", (ev) => {
  if (typeof ev.detail !== "string") return;
  const id = ev.detail;
  const action = actionById.get(id);
  if (action) return void action.run();
  const label = unserved[id] ?? id.replace(/_/g, " ");
  status(`${label} is not available in this editor`);
});

// ---- start ---------------------------------------------------------------------------------
const nameAndVersion = Promise.all([invoke("plugin:app|name"), invoke("plugin:app|version")]);
async function start() {
  try {
    const [name, version] = await nameAndVersion;
    $("version").textContent = `${name} ${version}`;
  } catch (e) {
    $("version").textContent = "";
  }
  if (!root) {
    // Without a folder of its own, the page reopens the last one, if it is still there.
    const folders = await recentFolders();
    const [last] = folders;
    if (last && (await invoke("exists", { path: last }).catch(() => false))) {
      location.replace(`/?folder=${encodeURIComponent(fileUri(last))}`);
      return;
    }
    showTitle();
    await showWelcome(folders);
    return status("Ready");
  }
  showTitle();
  await rememberFolder(root);
  if (await fillTree($("tree"), root)) status(root);
  showGit();
  watchFolder();
  const file = params.get("file");
  if (file) await openFile(file);
}
start();
