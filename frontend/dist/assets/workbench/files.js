// The open file: opening, saving and closing it, and the window title and path bar that name
// it. An edit is never dropped without the user's word: leaving the file asks first.
import { invoke, listen } from "../bridge.js";
import { baseName } from "../document.js";
import { EditorView } from "../vendor/codemirror.mjs";
import { $ } from "./elements.js";
import { ask, pickPath } from "./prompts.js";
import { endSession, recordSession } from "./sessions.js";
import { showPosition, status } from "./statusbar.js";

// Files above this size open read-only; the whole file still goes through the bridge.
const READ_ONLY_ABOVE = 16 * 1024 * 1024;
// A read taking longer than this says so over the editor area.
const NOTE_READS_AFTER_MS = 150;
// Files above this size are not read at all.
const SHOW_AT_MOST = 128 * 1024 * 1024;

// `root`: the page's folder or null; `refreshSoon(paths)`: the explorer's refresh of changed
// paths; `backups`: the backups of unsaved edits (backups.js).
export function createFiles({ editor, root, refreshSoon, backups }) {
  // What the open file was on disk when it was read or saved: a later save checks it is still so.
  let onDisk = null; // {size, modified, hash}
  // The open file is gone from disk (it was deleted or moved away since it was read).
  let gone = false;
  // Where the caret and the view stood in each file left this session, to come back to.
  const places = new Map(); // path -> {caret, scrollTop}
  const rememberPlace = () => { if (editor.doc) places.set(editor.doc.path, editor.place()); };

  // A file from outside the page's folder, which the folder's watch does not cover, has a
  // watch of its own, on the folder holding it (a file replaced by a rename is still seen).
  let fileWatch = null; // {id, dir}
  listen("watch-batch", ({ payload }) => {
    if (fileWatch && payload.watch_id === fileWatch.id) diskChanged(payload.rescan ? null : payload.events.map((e) => e.path));
  }).catch(() => {});
  async function stopFileWatch() {
    const watch = fileWatch;
    fileWatch = null;
    if (watch) await endSession("watch", watch.id);
  }
  async function watchOpenFile(path) {
    const dir = path.slice(0, path.lastIndexOf("/")) || "/";
    if (fileWatch?.dir === dir) return;
    await stopFileWatch();
    if (root && path.startsWith(root + "/")) return;
    const id = await invoke("watch_start", { paths: [dir], options: { recursive: false, debounce_ms: 100 } }).catch(() => null);
    if (id === null) return;
    recordSession("watch", id);
    fileWatch = { id, dir };
  }

  function showGone(value) {
    gone = value;
    $("gone").hidden = !gone;
  }
  const hideDiskNote = () => { $("disk-note").hidden = true; };

  function showTitle(modified = editor.modified) {
    const parts = [];
    if (editor.doc) parts.push(`${modified ? "● " : ""}${baseName(editor.doc.path)}`);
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
    // Asked once a change: it compares the whole text with the saved one.
    showTitle(modified);
    backups.update(modified);
  }
  editor.on("change", showModified);
  editor.addExtension(EditorView.updateListener.of((update) => {
    if (update.selectionSet || update.docChanged) showPosition(editor);
  }));

  // "welcome", "note", "editor", or anything else for an empty area.
  function showPane(which) {
    $("welcome").hidden = which !== "welcome";
    $("note").hidden = which !== "note";
    $("text").hidden = which !== "editor";
  }
  // The welcome text is for a window without a folder (menu Welcome still shows it).
  if (root) showPane("empty");

  // Counts what the editor area was given to show (a file, a note, nothing), so a read that
  // finishes late can tell that the user went on meanwhile.
  let shownCount = 0;
  // What the editor stands at now; `unchangedSince` tells whether it still does: the same
  // document, no key typed into it, nothing else shown.
  const snapshot = () => ({ doc: editor.doc, version: editor.doc?.version, shown: shownCount });
  const unchangedSince = (at) => editor.doc === at.doc && editor.doc?.version === at.version && shownCount === at.shown;

  // Empties the editor area, the open file's place remembered.
  function clearArea() {
    shownCount += 1;
    rememberPlace();
    editor.clear();
    onDisk = null;
    showGone(false);
    hideDiskNote();
  }

  function showNote(path, message) {
    clearArea();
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
    if (answer === "Don't Save") {
      await backups.discard(editor.doc.path);
      return true;
    }
    // Keys typed while the save was on its way are edits it did not write: asked about again.
    return (await saveFile()) && mayLeaveFile(doing);
  }

  // `info`: the file's stat when the caller has just read it.
  async function diskState(path, info = null) {
    const [stat, hash] = await Promise.all([info ?? invoke("stat", { path }), invoke("file_hash", { path })]);
    return { size: stat.size, modified: stat.modified, hash };
  }
  const sameOnDisk = (a, b) => a && b && a.size === b.size && a.modified === b.modified && a.hash === b.hash;

  // Answered by `show` when the editor moved on while the file was read: it is left as it is.
  const stale = { stale: true };

  // Says over the editor area, and in the status bar, that `path` is being read, once the read
  // has taken a moment; `end()` takes it away.
  function readingNote(path) {
    const text = `Reading ${path}…`;
    let before = null;
    const timer = setTimeout(() => {
      before = $("status").textContent;
      $("reading").textContent = text;
      $("reading").hidden = false;
      status(text);
    }, NOTE_READS_AFTER_MS);
    return {
      end() {
        clearTimeout(timer);
        $("reading").hidden = true;
        if (before !== null && $("status").textContent === text) status(before);
      },
    };
  }

  // The file's text in one string, or its bytes when it is not UTF-8. (Bytes cross the bridge
  // as a JSON array, a number a byte: a large file took seconds and gigabytes that way.)
  async function readFile(path) {
    try {
      return await invoke("read_file", { path });
    } catch (e) {
      // Read again only for what text could not hold; a file that is gone or locked fails once.
      if (!String(e).endsWith("stream did not contain valid UTF-8")) throw e;
      return new Uint8Array(await invoke("read_file_bytes", { path }));
    }
  }

  // Reads `path` and shows it; `place` ({caret, scrollTop}) is where the view starts. Answers
  // what editor.show answered, null when the file is shown as a note instead, or `stale` when
  // the editor is no longer as it was at `since` (another file opened, keys typed meanwhile).
  async function show(path, place, since = snapshot()) {
    const info = await invoke("stat", { path });
    if (info.is_dir) return status(`${path} is a folder`), null;
    const tooLarge = info.size > SHOW_AT_MOST;
    if (tooLarge) {
      if (!unchangedSince(since)) return stale;
      return showNote(path, `${path} is too large to show (${info.size} bytes).`), null;
    }
    // The note stays until the file is shown: the editor takes a moment with a large one too.
    const reading = readingNote(path);
    let state, shown;
    try {
      state = await diskState(path, info);
      const source = await readFile(path);
      if (!unchangedSince(since)) return stale;
      rememberPlace();
      shown = editor.show(path, source, { size: info.size, readOnlyAbove: READ_ONLY_ABOVE, ...place });
    } finally {
      reading.end();
    }
    if (shown.binary) return showNote(path, `${path} is a binary file (${info.size} bytes); it is not shown.`), null;
    shownCount += 1;
    onDisk = state;
    showGone(false);
    hideDiskNote();
    watchOpenFile(path);
    $("path").textContent = path;
    showPane("editor");
    showModified();
    showPosition(editor);
    return shown;
  }

  // Opens `path` in the editor, the caret at `at` ({line, column}, 1-based) when given, else
  // where it was when the file was last left (at the top the first time).
  async function openFile(path, at = null) {
    if (editor.doc?.path === path && !$("text").hidden) {
      if (at) editor.goTo(at.line, at.column);
      return true;
    }
    if (!(await mayLeaveFile("opening another file"))) return false;
    return showFile(path, at, snapshot());
  }

  // Counts the opens asked for: of two on their way, the later one is what the user wants.
  let opens = 0;

  // Opens `path` once the user has settled the open file's edits, which stood as at `since`.
  async function showFile(path, at, since) {
    const open = ++opens;
    try {
      const shown = await show(path, places.get(path) ?? {}, since);
      // Keys typed while `path` was read are edits the user was not asked about: ask again,
      // unless another open has been asked for since.
      if (shown === stale) return open === opens && openFile(path, at);
      if (!shown) return false;
      const notes = [];
      if (!shown.utf8) notes.push("not UTF-8: read-only, undecodable bytes marked; Save As writes a copy of its bytes");
      else if (shown.readOnly) notes.push(`over ${READ_ONLY_ABOVE >> 20} MB: read-only`);
      if (shown.plain) notes.push("large file: no highlighting");
      status(notes.length ? `Opened ${path} (${notes.join("; ")})` : `Opened ${path}`);
      if (at) editor.goTo(at.line, at.column);
      else editor.view.focus();
      return true;
    } catch (e) {
      status(`${path}: ${e}`);
      return false;
    }
  }

  function showDiskNote(doc) {
    $("disk-note").hidden = false;
    status(`${doc.path} changed on disk; Reload or Keep my edits`);
  }

  // Reads the open file again, in place: the caret and the view stay where they are. Keys typed
  // while it is read are edits: they stay, and the user chooses as for any edited file.
  async function reload() {
    const doc = editor.doc;
    if (!doc) return;
    try {
      const shown = await show(doc.path, editor.place());
      if (shown === stale) {
        if (editor.doc === doc) showDiskNote(doc);
      } else if (shown) {
        status(`Reloaded ${doc.path}: it changed on disk`);
      }
    } catch (e) {
      status(`${doc.path}: ${e}`);
    }
  }
  $("disk-reload").addEventListener("click", () => reload().then(() => editor.view.focus()));
  $("disk-keep").addEventListener("click", () => {
    hideDiskNote();
    editor.view.focus();
  });

  // The watch saw `paths` change (null: it lost changes, any path may have): the open file
  // follows its file on disk. Without edits it is read again; with edits the user chooses;
  // gone, it is marked.
  async function diskChanged(paths) {
    const doc = editor.doc;
    // A folder above the file that was renamed or deleted takes the file with it.
    if (!doc || (paths && !paths.some((p) => p === doc.path || doc.path.startsWith(p + "/")))) return;
    await saving;
    let now;
    try {
      now = await diskState(doc.path);
    } catch (e) {
      now = null;
    }
    if (editor.doc !== doc) return;
    if (!now) {
      hideDiskNote();
      showGone(true);
      return status(`${doc.path} was deleted on disk`);
    }
    showGone(false);
    if (sameOnDisk(now, onDisk)) return; // as read or saved (our own save, say)
    if (!editor.modified) return reload();
    showDiskNote(doc);
  }

  // Writes the editor's text to `path`; answers the document written, which keys typed while
  // it was on its way have since left behind.
  async function writeTo(path) {
    const { state } = editor.view;
    await invoke("write_file_bytes", { path, content: Array.from(editor.bytes(state)) });
    return state.doc;
  }

  // The save on its way, if any: what it writes is no change on disk to tell the user about.
  // Saves go one after the other, so each checks the disk against what the one before wrote.
  let saving = Promise.resolve();
  function queueSave(write) {
    const saved = saving.then(write);
    saving = saved.catch(() => {});
    return saved;
  }
  // Settles true when the open file is saved.
  const saveFile = () => queueSave(writeOpenFile);

  // What is on disk at `path` once `doc`'s save is done, unless the editor has moved on to
  // another file meanwhile.
  async function noteSaved(doc, path) {
    const state = await diskState(path).catch(() => null);
    if (editor.doc === doc) onDisk = state;
  }

  // The highest folder above `path` that is gone from disk; null when the file's folder is there.
  async function goneFolder(path) {
    let gone = null;
    for (let dir = path.slice(0, path.lastIndexOf("/")); dir; dir = dir.slice(0, dir.lastIndexOf("/"))) {
      if (await invoke("exists", { path: dir }).catch(() => false)) break;
      gone = dir;
    }
    return gone;
  }

  async function writeOpenFile() {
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
        now = null; // gone from disk
      }
      // The safe answer is the default: Enter keeps what is on disk. Saving a file whose folder
      // went would make the folder anew, parents and all: the question says so.
      if (!now) {
        const folder = await goneFolder(doc.path);
        const question = folder
          ? `${baseName(doc.path)} was deleted on disk, and its folder ${folder} is gone too (renamed or deleted). Save it again, creating ${folder} anew?`
          : `${baseName(doc.path)} was deleted on disk. Save it again?`;
        const answer = await ask(question, ["Save", "Cancel"], 1);
        if (answer !== "Save") {
          status(`Not saved: ${doc.path} was deleted on disk`);
          return false;
        }
      } else if (!sameOnDisk(now, onDisk)) {
        const answer = await ask(
          `${baseName(doc.path)} changed on disk since it was opened or last saved. Overwrite it?`,
          ["Overwrite", "Cancel"],
          1,
        );
        if (answer !== "Overwrite") {
          status(`Not saved: ${doc.path} changed on disk`);
          return false;
        }
      }
      if (editor.doc !== doc) return false; // another file was opened while the user was asked
      const written = await writeTo(doc.path);
      status(`Saved ${doc.path}`);
      refreshSoon([doc.path]);
      if (editor.doc !== doc) return true; // another file was opened meanwhile
      showGone(false);
      hideDiskNote();
      editor.markSaved(written);
      showModified();
      await noteSaved(doc, doc.path);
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
    if (!(await queueSave(() => writeCopy(path)))) return false;
    // The editor goes on with the copy; keys typed during the write are edits of this file
    // still, so opening the copy asks about them. Outside the save queue: a save it asks for
    // waits there.
    if (path === doc.path || editor.doc !== doc) return true;
    return openFile(path);
  }

  async function writeCopy(path) {
    const doc = editor.doc;
    if (!doc) return false;
    try {
      const written = await writeTo(path);
      status(`Saved ${path}`);
      refreshSoon([path]);
      if (editor.doc !== doc) return true; // another file was opened meanwhile
      editor.markSaved(written);
      if (path !== doc.path) return true;
      showModified();
      showGone(false);
      await noteSaved(doc, path);
      return true;
    } catch (e) {
      status(`Could not save ${path}: ${e}`);
      return false;
    }
  }

  async function newFile() {
    if (!(await mayLeaveFile("creating a new file"))) return;
    const since = snapshot();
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
      // The user has answered for the open file's edits already.
      await showFile(path, null, since);
    } catch (e) {
      status(`Could not create ${path}: ${e}`);
    }
  }

  const pickFile = () => pickPath(false, "Open File", openFile, root);

  // Opens `path` with `text` in place of what is on disk, as unsaved edits (kept by a page that
  // stopped); a file gone from disk opens empty and marked gone. Answers whether it did.
  async function restoreEdits(path, text) {
    if (!(await mayLeaveFile("restoring kept edits"))) return false;
    if (!(await showFile(path, null, snapshot())) || editor.doc?.path !== path) {
      if (await invoke("exists", { path }).catch(() => true)) return false;
      clearArea();
      editor.show(path, new Uint8Array(0), { readOnlyAbove: READ_ONLY_ABOVE });
      shownCount += 1;
      showGone(true);
      $("path").textContent = path;
      showPane("editor");
    }
    if (editor.doc.readOnly) {
      status(`${path} is read-only here; its kept edits are not restored`);
      return false;
    }
    // Only what differs is replaced, so the lines around keep their own line breaks.
    const now = editor.text();
    const most = Math.min(now.length, text.length);
    let from = 0;
    while (from < most && now.charCodeAt(from) === text.charCodeAt(from)) from++;
    let tail = 0;
    while (tail < most - from && now.charCodeAt(now.length - 1 - tail) === text.charCodeAt(text.length - 1 - tail)) tail++;
    editor.view.dispatch({ changes: { from, to: now.length - tail, insert: text.slice(from, text.length - tail) } });
    showModified();
    editor.view.focus();
    return true;
  }

  async function closeEditor() {
    if (!editor.doc || !(await mayLeaveFile("closing it"))) return;
    clearArea();
    $("path").textContent = "";
    showPane(root ? "empty" : "welcome");
    showModified();
  }

  $("save").addEventListener("click", saveFile);

  return {
    showTitle, showPane, mayLeaveFile, openFile, saveFile, saveFileAs, newFile, pickFile, closeEditor, diskChanged,
    stopFileWatch, restoreEdits,
  };
}
