// The status bar: the last thing the page said, the caret's place and the git line (the
// extensions' part is extensions.js's).
import { invoke } from "../bridge.js";
import { $ } from "./elements.js";

// One line, cut with an ellipsis where it is too long for the bar; the whole of it in the tooltip.
export function status(text) {
  const el = $("status");
  el.textContent = text;
  el.title = text;
}

// "1 file", "2 files".
export const counted = (n, one, many = `${one}s`) => `${n} ${n === 1 ? one : many}`;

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
    .then((s) => { $("git").textContent = `⎇ ${s.branch} · ${counted(s.changes.length, "change")}`; })
    .catch(() => { $("git").textContent = ""; });
}
