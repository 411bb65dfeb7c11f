// Backups of unsaved edits in the native key-value store, written while a file is edited (at
// most about BACKUP_DELAY_MS behind the last key), so that a page that stops (its web process
// crashed or was killed, the editor was ended) loses none of them: the page offers them back
// when it loads again, and drops one once its file is saved or its edits are discarded.
//
// Store: "orbin.backups" lists the backups, [{path, key, gen, parts, at}]; the text of each is
// in `parts` values "orbin.backup.{key}.{gen}.{n}". A new text is written under the other `gen`
// before the list names it, so that a page stopped in the middle of a write still finds the
// last whole one.
import { invoke } from "../bridge.js";
import { baseName } from "../document.js";
import { ask } from "./prompts.js";
import { status } from "./statusbar.js";

const INDEX_KEY = "orbin.backups";
const BACKUP_DELAY_MS = 1000;
// Characters per stored value: at most three bytes of UTF-8 each, well under the store's 1 MiB.
const PART_CHARS = 256 * 1024;

const partKey = (entry, n) => `orbin.backup.${entry.key}.${entry.gen}.${n}`;

// Each backup's key, made once per path.
const keys = new Map();
async function keyOf(path) {
  if (!keys.has(path)) {
    const digest = await crypto.subtle.digest("SHA-256", new TextEncoder().encode(path));
    keys.set(path, [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, "0")).join("").slice(0, 32));
  }
  return keys.get(path);
}

// `text` cut into stored values, never between the two halves of a surrogate pair.
function cut(text) {
  const parts = [];
  for (let at = 0; at < text.length || parts.length === 0; ) {
    let end = Math.min(text.length, at + PART_CHARS);
    if (end < text.length && /[\uDC00-\uDFFF]/.test(text[end])) end -= 1;
    parts.push(text.slice(at, end));
    at = end;
  }
  return parts;
}

// The stored list; a read that fails throws, so that a list it could not read is never written
// over with the one backup of the moment.
async function readIndex() {
  const stored = await invoke("storage_get", { key: INDEX_KEY });
  const list = typeof stored === "string" ? JSON.parse(stored) : [];
  return Array.isArray(list) ? list.filter((e) => typeof e?.path === "string" && typeof e?.key === "string") : [];
}

// `editor`: the editor whose open file is backed up.
export function createBackups({ editor }) {
  let index = null; // the stored list, once read
  // Read again by the next use when it failed.
  const indexRead = async () => {
    if (!index) index = await readIndex();
  };
  const loaded = indexRead().catch((e) => status(`Backups could not be read: ${e}`));
  // Writes go one after the other, in the order they were asked for.
  let queue = Promise.resolve();
  const queued = (work) => (queue = queue.then(work).catch((e) => status(`Backup failed: ${e}`)));
  let timer = 0;
  // The files whose edits this page backed up: only their backups go when they are unsaved no
  // more (one kept for later stays while its file is open unedited).
  const mine = new Set();

  const writeIndex = () => invoke("storage_set", { key: INDEX_KEY, value: JSON.stringify(index) });
  const removeParts = (entry, from = 0) =>
    Promise.all(Array.from({ length: Math.max(0, entry.parts - from) }, (_, i) => invoke("storage_delete", { key: partKey(entry, from + i) })));

  async function write(path, text) {
    await indexRead();
    const key = await keyOf(path);
    const before = index.find((e) => e.path === path);
    const entry = { path, key, gen: before ? 1 - before.gen : 0, parts: 0, at: Date.now() };
    const parts = cut(text);
    for (let n = 0; n < parts.length; n++) await invoke("storage_set", { key: partKey(entry, n), value: parts[n] });
    entry.parts = parts.length;
    mine.add(path);
    index = [...index.filter((e) => e.path !== path), entry];
    await writeIndex();
    if (before) await removeParts(before);
  }

  async function drop(path) {
    await indexRead();
    const entry = index.find((e) => e.path === path);
    if (!entry) return;
    index = index.filter((e) => e !== entry);
    await writeIndex();
    await removeParts(entry);
  }

  // The open file changed (an edit, a save, another file shown): its edits are backed up soon
  // while they are unsaved, and its backup dropped at once when they are not.
  function update(modified = editor.modified) {
    const doc = editor.doc;
    // A file this page backed up and has left was saved (Save As, say) or its edits dropped.
    for (const path of mine) if (path !== doc?.path) discard(path);
    if (doc && !doc.readOnly && modified) {
      if (!timer) timer = setTimeout(backUpNow, BACKUP_DELAY_MS);
      return;
    }
    if (doc && mine.has(doc.path)) discard(doc.path);
  }
  // One write at a time holds a text: keys typed while a large file's backup is on its way
  // make one more once it is done, not a text each.
  let writing = false;
  let again = false;
  function backUpNow() {
    timer = 0;
    const doc = editor.doc;
    if (!doc || !editor.modified) return;
    if (writing) {
      again = true;
      return;
    }
    writing = true;
    const text = editor.text();
    queued(() => write(doc.path, text)).then(() => {
      writing = false;
      if (again) {
        again = false;
        if (!timer) timer = setTimeout(backUpNow, BACKUP_DELAY_MS);
      }
    });
  }

  // The edits of `path` were saved or discarded: its backup goes.
  function discard(path) {
    clearTimeout(timer);
    timer = 0;
    mine.delete(path);
    return queued(() => drop(path));
  }

  // Offers back each backup the store holds, one after the other; `restore(path, text)` puts
  // its text in the editor and answers whether it could. "Later" keeps it for the next load.
  async function offer(restore) {
    await loaded;
    for (const entry of [...(index ?? [])]) {
      const when = new Date(entry.at).toLocaleString();
      const answer = await ask(
        `${baseName(entry.path)} has unsaved edits kept from ${when}, when the page last stopped (${entry.path}). Restore them?`,
        ["Restore", "Discard", "Later"],
      );
      if (answer === "Later") continue;
      if (answer === "Discard") {
        await discard(entry.path);
        status(`Discarded the kept edits of ${entry.path}`);
        continue;
      }
      let text;
      try {
        const parts = [];
        for (let n = 0; n < entry.parts; n++) parts.push(await invoke("storage_get", { key: partKey(entry, n) }));
        if (parts.some((p) => typeof p !== "string")) throw new Error("a part of it is missing");
        text = parts.join("");
      } catch (e) {
        status(`The kept edits of ${entry.path} could not be read: ${e}`);
        continue;
      }
      // One restored file at a time: the next offer waits until this one is saved or dropped.
      if (!(await restore(entry.path, text))) return;
      // Its edits are this page's now: saved or discarded, they go.
      mine.add(entry.path);
      update();
      status(`Restored the unsaved edits of ${entry.path}`);
      return;
    }
  }

  return { update, discard, offer };
}
