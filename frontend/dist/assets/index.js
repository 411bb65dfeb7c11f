// The start-up module: window geometry saving, title-bar dragging, link opening, leaving the
// page, and the workbench wired together over the native commands: the open file
// (workbench/files.js), the folder and its explorer (explorer.js), search (search.js),
// terminals (terminals.js), the menu and palette (menu.js) and the status bar (statusbar.js),
// with the editor (editor.js) and the extensions (extensions.js, language.js). An edit is never
// dropped without the user's word: switching files, opening a folder and closing the window
// ask first, and unsaved edits are backed up natively (backups.js) for a page that stops; the
// shells and watches a stopped page left running are ended by the next (sessions.js).
import { invoke } from "./bridge.js";
import { fileUri, pathOfUri } from "./document.js";
import { createEditor } from "./editor.js";
import { startExtensions } from "./extensions.js";
import { languageFeatures } from "./language.js";
import { createBackups } from "./workbench/backups.js";
import { $ } from "./workbench/elements.js";
import { createExplorer, recentFolders } from "./workbench/explorer.js";
import { createFiles } from "./workbench/files.js";
import { startMenu } from "./workbench/menu.js";
import { createSearch } from "./workbench/search.js";
import { endLeftSessions } from "./workbench/sessions.js";
import { status } from "./workbench/statusbar.js";
import { createTerminals } from "./workbench/terminals.js";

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
const editor = createEditor($("text"));
const extensions = startExtensions({ status: $("extensions"), editor });
const params = new URLSearchParams(location.search);
const root = pathOfUri(params.get("folder"));
extensions.setWorkspaceFolder(root);
let files = null;
const language = languageFeatures(extensions, editor, {
  openLocation: (path, range) => files.openFile(path, { line: range.start.line + 1, column: range.start.character + 1 }),
  status,
  outline: $("outline"),
});
let explorer = null;
const backups = createBackups({ editor });
files = createFiles({ editor, root, refreshSoon: (paths) => explorer.refreshSoon(paths), backups });
explorer = createExplorer({
  editor, root, openFile: files.openFile, openFolder: (path) => openFolder(path), diskChanged: files.diskChanged,
  showPane: files.showPane,
});
const search = createSearch({ editor, root, openFile: files.openFile });
const terminals = createTerminals({ editor, root });

// ---- leaving the page: the open file's edits settled, the page's shells and watch ended ----
let leaving = false;
async function leavePage(doing, go) {
  if (!(await files.mayLeaveFile(doing))) return;
  await terminals.endTerminals();
  await explorer.stopWatching();
  await files.stopFileWatch();
  leaving = true;
  go();
}

// Goes to the page of another folder.
const openFolder = (path) =>
  leavePage("opening another folder", () => location.assign(`/?folder=${encodeURIComponent(fileUri(path))}`));

// A navigation the page did not start (a reload, a link, back or forward) waits for the shell's
// question to be answered here; the page then goes there itself.
const withoutFragment = (url) => url.split("#")[0];
window.addEventListener("orbin-navigation-requested", (ev) => {
  if (leaving || typeof ev.detail?.url !== "string") return;
  const { url, kind } = ev.detail;
  // A link within the page leaves nothing.
  if (kind === "link" && withoutFragment(url) === withoutFragment(location.href)) return;
  ev.preventDefault();
  leavePage(kind === "reload" ? "reloading the page" : "leaving the page", () => location.assign(url));
});

// ---- closing the window: the shell asks first ----------------------------------------------
window.addEventListener("orbin-close-requested", (ev) => {
  if (leaving || !editor.modified) return; // close at once
  ev.preventDefault();
  files.mayLeaveFile("closing the window").then((ok) => {
    if (!ok) return;
    leaving = true;
    closeWindow();
  });
});
function closeWindow() {
  invoke("close_window", { label: "main" }).catch((e) => status(`Could not close the window: ${e}`));
}

// ---- the menu and the palette --------------------------------------------------------------
const nameAndVersion = Promise.all([invoke("plugin:app|name"), invoke("plugin:app|version")]);
startMenu({
  editor,
  language,
  nameAndVersion,
  run: {
    newFile: files.newFile, pickFile: files.pickFile, pickFolder: explorer.pickFolder, openRecent: explorer.openRecent,
    saveFile: files.saveFile, saveFileAs: files.saveFileAs, closeEditor: files.closeEditor, closeWindow,
    quickOpen: search.quickOpen, toggleTerminal: terminals.toggleTerminal, newTerminal: terminals.newTerminal,
    showWelcome: () => explorer.showWelcome(),
  },
});

// ---- start ---------------------------------------------------------------------------------
async function start() {
  // Before this page starts its own.
  await endLeftSessions();
  nameAndVersion.then(
    ([name, version]) => { $("version").textContent = `${name} ${version}`; },
    () => { $("version").textContent = ""; },
  );
  if (!root) {
    // Without a folder of its own, the page reopens the last one, if it is still there.
    const folders = await recentFolders();
    const [last] = folders;
    if (last && (await invoke("exists", { path: last }).catch(() => false))) {
      location.replace(`/?folder=${encodeURIComponent(fileUri(last))}`);
      return;
    }
    files.showTitle();
    await explorer.showWelcome(folders);
    status("Ready");
    return backups.offer(files.restoreEdits);
  }
  files.showTitle();
  await explorer.showFolder();
  const file = params.get("file");
  if (file) await files.openFile(file);
  await backups.offer(files.restoreEdits);
}
start();
