// The folder and its explorer: the recent folders, the tree of the folder's entries (each shown
// folder's list refreshed in place when it changes on disk), the watch that tells it so, and
// the welcome page that offers the recent folders.
import { invoke, listen } from "../bridge.js";
import { baseName, sep } from "../document.js";
import { $ } from "./elements.js";
import { pick, pickPath } from "./prompts.js";
import { endSession, recordSession } from "./sessions.js";
import { showGit, status } from "./statusbar.js";

// The folders offered by Open Recent, newest first.
const RECENT_KEY = "orbin.recentFolders";
const RECENT_KEEP = 10;
// The explorer and the git line refresh this long after the last change on disk.
const REFRESH_DELAY_MS = 300;
// A folder's list shows this many entries more each time its end comes into view: laying out
// tens of thousands of rows at once held the page for half a minute.
const ROWS_AT_ONCE = 200;

// The stored folders, or null when they cannot be read: a list that was not read is never
// written over. A stored value that is no list of paths counts as none.
async function readRecentFolders() {
  let stored;
  try {
    stored = await invoke("storage_get", { key: RECENT_KEY });
  } catch (e) {
    return null;
  }
  if (stored === null) return [];
  if (typeof stored !== "string") return null;
  try {
    const list = JSON.parse(stored);
    return Array.isArray(list) ? list.filter((p) => typeof p === "string") : [];
  } catch (e) {
    return [];
  }
}

export async function recentFolders() {
  return (await readRecentFolders()) ?? [];
}

// `root`: the page's folder or null; `openFile(path)` opens a file of it; `openFolder(path)`
// leaves for another folder's page; `diskChanged(paths)` hears of every change the watch sees
// (null: any path may have changed);
// `showPane(which)` and `editor` are the editor area's.
export function createExplorer({ editor, root, openFile, openFolder, diskChanged, showPane }) {
  async function rememberFolder(path) {
    const known = await readRecentFolders();
    if (known === null) return status(`${path}: the recent folders could not be read; not remembered`);
    const list = [path, ...known.filter((p) => p !== path)].slice(0, RECENT_KEEP);
    await invoke("storage_set", { key: RECENT_KEY, value: JSON.stringify(list) }).catch(() => {});
  }

  // The chooser opens at this folder, else at the last one opened (else at home).
  const pickFolder = async () => pickPath(true, "Open Folder", openFolder, root ?? (await recentFolders())[0]);
  $("open-folder").addEventListener("click", pickFolder);

  async function openRecent() {
    const folders = await recentFolders();
    if (folders.length === 0) return status("No recent folders yet");
    pick(
      "Open a recent folder",
      (query) =>
        folders
          .filter((p) => p.toLowerCase().includes(query.toLowerCase()))
          .map((p) => ({ label: baseName(p) || p, detail: p, run: () => openFolder(p) })),
      () => editor.view.focus(),
    );
  }

  // ---- the tree: each shown folder's list, refreshed in place when its folder changes --------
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

  const keyOf = (isDir, name) => `${isDir ? "d" : "f"}:${name}`;
  const rows = new WeakMap(); // a folder's <ul> -> {dir, entries, kept, shown}
  const moreSeen = new IntersectionObserver(
    (seen) => { for (const e of seen) if (e.isIntersecting) showRows(e.target.parentElement, ROWS_AT_ONCE); },
    { root: $("sidebar"), rootMargin: "300px" },
  );

  // Adds `count` more of the list's entries, and a row standing for the rest while there are
  // any; it shows more as it comes into view.
  function showRows(list, count) {
    const state = rows.get(list);
    const rest = list.lastElementChild;
    if (rest?.classList.contains("more")) {
      moreSeen.unobserve(rest);
      rest.remove();
    }
    const end = Math.min(state.entries.length, state.shown + count);
    const items = state.entries.slice(state.shown, end).map((entry) => state.kept.get(keyOf(entry.is_dir, entry.name)) ?? treeItem(state.dir, entry));
    state.shown = end;
    if (end < state.entries.length) {
      const more = Object.assign(document.createElement("li"), { className: "more", textContent: `${state.entries.length - end} more…` });
      items.push(more);
      moreSeen.observe(more);
    }
    list.append(...items);
  }

  // Fills `list` with the entries of `dir`, keeping the items (and their open sub-folders) of
  // entries it already shows, as many rows as it showed.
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
    for (const li of list.children) if (li.dataset.name !== undefined) kept.set(keyOf(li.classList.contains("dir"), li.dataset.name), li);
    const before = rows.get(list)?.shown ?? 0;
    rows.set(list, { dir, entries, kept, shown: 0 });
    list.replaceChildren();
    showRows(list, Math.max(ROWS_AT_ONCE, before));
    return true;
  }

  // Changed paths wait here until the disk has been quiet for a moment.
  const changedPaths = new Set();
  let refreshTimer = 0;
  function refreshSoon(paths) {
    for (const p of paths) changedPaths.add(p);
    clearTimeout(refreshTimer);
    refreshTimer = setTimeout(refreshViews, REFRESH_DELAY_MS);
  }
  async function refreshViews() {
    if (changedPaths.has(root) && !(await invoke("exists", { path: root }).catch(() => true))) return folderGone();
    const folders = new Set();
    for (const p of changedPaths) {
      const parent = p.slice(0, p.lastIndexOf(sep));
      if (shownFolders.has(parent)) folders.add(parent);
      if (shownFolders.has(p)) folders.add(p);
    }
    changedPaths.clear();
    for (const folder of folders) fillTree(shownFolders.get(folder), folder);
    showGit(root);
  }

  let watchId = null;
  const gitIndex = new Set();
  async function watchFolder() {
    for (const name of ["index", "index.lock"]) gitIndex.add(`${root}/.git/${name}`);
    await listen("watch-batch", ({ payload }) => {
      if (payload.watch_id !== watchId) return;
      // A folder that cannot be watched is named once; the rest is watched all the same.
      for (const folder of payload.not_watched ?? []) status(`Not watching ${folder.path}: ${folder.error}`);
      // Changes were lost on the way: every shown folder and the open file are read again.
      if (payload.rescan) {
        refreshSoon([...shownFolders.keys()]);
        diskChanged(null);
      }
      // git_status itself may rewrite the index; that is no change to show.
      const paths = payload.events.map((e) => e.path).filter((p) => !gitIndex.has(p));
      if (!paths.length) return;
      refreshSoon(paths);
      diskChanged(paths);
    });
    try {
      watchId = await invoke("watch_start", { paths: [root], options: { recursive: true, debounce_ms: 100 } });
      recordSession("watch", watchId);
    } catch (e) {
      status(`Not watching ${root}: ${e}`);
    }
  }

  async function stopWatching() {
    const id = watchId;
    watchId = null;
    if (id !== null) await endSession("watch", id);
  }

  // The folder was renamed or deleted while open: its rows go, a note says so, and a file open
  // from it is marked gone.
  function folderGone() {
    changedPaths.clear();
    shownFolders.clear();
    stopWatching();
    const note = `${root} is gone: it was renamed or deleted. Open a folder to go on.`;
    $("tree").replaceChildren(Object.assign(document.createElement("li"), { className: "gone-note", textContent: note }));
    $("git").textContent = "";
    status(note);
    diskChanged([root]);
  }

  // Shows the folder: remembers it, fills the tree, the git line, and watches it.
  async function showFolder() {
    const remembered = rememberFolder(root);
    if (await fillTree($("tree"), root)) status(root);
    showGit(root);
    watchFolder();
    await remembered;
  }

  // ---- welcome ------------------------------------------------------------------------------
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

  return { pickFolder, openRecent, refreshSoon, showFolder, stopWatching, showWelcome };
}
