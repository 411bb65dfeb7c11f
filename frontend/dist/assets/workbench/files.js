// The open file: opening, saving and closing it, and the window title and path bar that name
// it. An edit is never dropped without the user's word: leaving the file asks first.
import { invoke } from "../bridge.js";
import { baseName } from "../document.js";
import { EditorView } from "../vendor/codemirror.mjs";
import { $ } from "./elements.js";
import { ask, pickPath } from "./prompts.js";
import { showPosition, status } from "./statusbar.js";

// Files above this size open read-only; the whole file still goes through the bridge.
const READ_ONLY_ABOVE = 16 * 1024 * 1024;
// Files above this size are not read at all.
const SHOW_AT_MOST = 128 * 1024 * 1024;

// `root`: the page's folder or null; `refreshSoon(paths)`: the explorer's refresh of changed
// paths.
export function createFiles({ editor, root, refreshSoon }) {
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
    if (update.selectionSet || update.docChanged) showPosition(editor);
  }));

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
      showPosition(editor);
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

  return { showTitle, showPane, mayLeaveFile, openFile, saveFile, saveFileAs, newFile, pickFile, closeEditor };
}
