// The start-up module: window geometry saving, native-menu handling, title-bar dragging,
// link opening, and a small workbench over the native commands (explorer, text view,
// search, terminal, git status, extensions).
import { invoke, listen } from "./bridge.js";
import { fileUri, startExtensions } from "./extensions.js";
import { FitAddon } from "./vendor/addon-fit.mjs";
import { Terminal } from "./vendor/xterm.mjs";

const $ = (id) => document.getElementById(id);
const status = (text) => { $("status").textContent = text; };
const sep = "/";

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

// ---- the workbench ------------------------------------------------------------------------
const extensions = startExtensions({ status: $("extensions") });
$("text").addEventListener("input", () => extensions.documentChanged());
const params = new URLSearchParams(location.search);
const folderUri = params.get("folder");
let root = folderUri ? decodeURIComponent(new URL(folderUri).pathname) : null;
extensions.setWorkspaceFolder(root);
let openPath = null;

function openFolderPage(path) {
  location.assign(`/?folder=${encodeURIComponent(fileUri(path))}`);
}

async function pickFolder() {
  try {
    const path = await invoke("plugin:dialog|open", { directory: true, multiple: false, title: "Open Folder" });
    if (typeof path === "string") openFolderPage(path);
  } catch (e) {
    status(`Open Folder failed: ${e}`);
  }
}
$("open-folder").addEventListener("click", pickFolder);

async function fillTree(list, dir) {
  let entries;
  try {
    entries = await invoke("read_dir", { path: dir });
  } catch (e) {
    status(`${dir}: ${e}`);
    return false;
  }
  list.replaceChildren();
  for (const entry of entries) {
    const li = document.createElement("li");
    const path = dir + sep + entry.name;
    li.textContent = entry.name;
    li.className = entry.is_dir ? "dir" : "file";
    li.title = path;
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
      }
    });
    list.append(li);
  }
  return true;
}

async function openFile(path) {
  try {
    const info = await invoke("stat", { path });
    if (info.size > 4 * 1024 * 1024) return status(`${path} is too large to show (${info.size} bytes)`);
    const text = await invoke("read_file", { path });
    $("welcome").hidden = true;
    $("text").hidden = false;
    $("text").value = text;
    extensions.openDocument(path, () => $("text").value);
    $("path").textContent = path;
    $("save").disabled = false;
    openPath = path;
    status(`Opened ${path}`);
  } catch (e) {
    status(`${path}: ${e}`);
  }
}

async function saveFile() {
  if (!openPath) return;
  const content = Array.from(new TextEncoder().encode($("text").value));
  try {
    await invoke("write_file_bytes", { path: openPath, content });
    status(`Saved ${openPath}`);
  } catch (e) {
    status(`Could not save ${openPath}: ${e}`);
  }
}
$("save").addEventListener("click", saveFile);

$("search").addEventListener("submit", async (ev) => {
  ev.preventDefault();
  const query = $("query").value;
  if (!root || !query) return;
  const results = $("results");
  results.replaceChildren();
  const add = (label, path) => {
    const li = document.createElement("li");
    li.textContent = label;
    li.title = path;
    li.addEventListener("click", () => openFile(path));
    results.append(li);
  };
  try {
    const [files, lines] = await Promise.all([
      invoke("search_files", { root, pattern: query, options: { max_results: 50 } }),
      invoke("search_text", { root, query, options: { max_results: 200, case_sensitive: false, is_regex: false } }),
    ]);
    for (const f of files) add(f.name, f.path);
    for (const m of lines) add(`${m.path.slice(root.length + 1)}:${m.line_number}: ${m.line_content.trim()}`, m.path);
    status(`${files.length} files, ${lines.length} lines match "${query}"`);
  } catch (e) {
    status(`Search failed: ${e}`);
  }
});

// ---- terminal pane --------------------------------------------------------------------------
let terminalId = null;
const term = new Terminal({
  fontFamily: '"DejaVu Sans Mono", monospace', fontSize: 12, cursorBlink: true,
  theme: { background: "#11141b", foreground: "#d8dee9" },
});
const fit = new FitAddon();
term.loadAddon(fit);
term.open($("terminal"));
new ResizeObserver(() => fit.fit()).observe($("terminal"));
term.onData((data) => {
  if (terminalId !== null) invoke("terminal_write", { terminalId, data }).catch(() => {});
});
term.onResize(({ cols, rows }) => {
  if (terminalId !== null) invoke("terminal_resize", { terminalId, cols, rows }).catch(() => {});
});
listen("terminal-data", ({ payload }) => {
  if (payload.terminal_id === terminalId) term.write(payload.data);
}).catch(() => {});
listen("terminal-exit", ({ payload }) => {
  if (payload.terminal_id !== terminalId) return;
  term.write(`\r\n[process exited with code ${payload.exit_code}]\r\n`);
  terminalId = null;
}).catch(() => {});

async function newTerminal() {
  if (terminalId !== null) invoke("terminal_kill", { terminalId }).catch(() => {});
  terminalId = null;
  term.reset();
  fit.fit();
  try {
    terminalId = await invoke("terminal_spawn", {
      shell: null, args: null, cwd: root, env: null, cols: term.cols, rows: term.rows,
    });
    term.focus();
  } catch (e) {
    term.write(`Terminal failed: ${e}\r\n`);
  }
}
$("new-terminal").addEventListener("click", newTerminal);

// ---- native menu: the page decides what each item does -----------------------------------
const noAction = new Set(["open_recent", "open_view", "welcome", "documentation", "release_notes", "report_issue"]);
const actions = {
  open_folder: pickFolder,
  save: saveFile,
  new_terminal: newTerminal,
  terminal: newTerminal,
  find_in_files: () => $("query").focus(),
  search: () => $("query").focus(),
  explorer: () => $("tree").scrollIntoView(),
};
window.addEventListener("orbin-native-menu", (ev) => {
  if (typeof ev.detail !== "string") return;
  const id = ev.detail;
  if (noAction.has(id)) {
    console.warn(`menu item ${id} has no action`);
    return;
  }
  const action = actions[id];
  if (action) action();
  else status(`Menu: ${id}`);
});

// ---- start ---------------------------------------------------------------------------------
async function start() {
  try {
    const [name, version] = await Promise.all([invoke("plugin:app|name"), invoke("plugin:app|version")]);
    $("version").textContent = `${name} ${version}`;
  } catch (e) {
    $("version").textContent = "";
  }
  if (!root) return status("Ready");
  document.title = `${root.split(sep).pop()} — Orbin`;
  if (await fillTree($("tree"), root)) status(root);
  invoke("git_status", { path: root })
    .then((s) => { $("git").textContent = `⎇ ${s.branch} · ${s.changes.length} changes`; })
    .catch(() => {});
}
start();
