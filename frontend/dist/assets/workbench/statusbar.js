// The status bar: the last thing the page said, the caret's place and the git line (the
// extensions' part is extensions.js's).
import { invoke } from "../bridge.js";
import { $ } from "./elements.js";

export const status = (text) => { $("status").textContent = text; };

export function showPosition(editor) {
  if (!editor.doc) return void ($("position").textContent = "");
  const state = editor.view.state;
  const head = state.selection.main.head;
  const line = state.doc.lineAt(head);
  $("position").textContent = `Ln ${line.number}, Col ${head - line.from + 1}`;
}

export function showGit(root) {
  if (!root) return;
  invoke("git_status", { path: root })
    .then((s) => { $("git").textContent = `⎇ ${s.branch} · ${s.changes.length} changes`; })
    .catch(() => { $("git").textContent = ""; });
}
