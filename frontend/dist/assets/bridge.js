// The page side of the command bridge. The native bridge lives in a script world of its own
// that the page cannot reach; the two talk through DOM events carrying JSON text:
//   page -> native  "orbin:invoke"  id "\n" {cmd} "\n" args (or id "\n" {cmd, raw: base64} for bytes);
//                   the arguments stand apart so the native side reads byte arrays compactly
//   native -> page  "orbin:answer"  {id, ok} | {id, err}, or {id, at, parts} for a long answer: the
//                   page fetches its JSON text in `parts` parts, at `at`/0, `at`/1, ..., one
//                   after the other (the native side then never holds more than the text and a
//                   part on its way)
//   native -> page  "orbin:events"  one delivery of events, one string (strings cross the worlds
//                   as they are): a JSON array of each message's long-string lengths, a line of
//                   its own; each message [paths, {event, payload}] on a line, its long strings
//                   null there; then the long strings end to end, each message's in the order of
//                   its paths (parsing their escapes was most of the page's work for terminal
//                   output)
// A call rejects with the native side's error string itself.

const pending = new Map();
const listeners = new Map(); // event name -> Map(eventId -> handler)
let nextId = 1;

window.addEventListener("orbin:answer", (ev) => {
  if (typeof ev.detail !== "string") return;
  const answer = JSON.parse(ev.detail);
  const call = pending.get(answer.id);
  if (!call) return;
  pending.delete(answer.id);
  if ("err" in answer) call.reject(answer.err);
  else if ("at" in answer) fetchParts(answer.at, answer.parts).then(call.resolve, (e) => call.reject(String(e)));
  else call.resolve(answer.ok);
});

// Each message's listeners run in order; a message's long strings are taken from the end of the
// delivery, in the order of its paths (substrings, not copies).
window.addEventListener("orbin:events", (ev) => {
  const delivery = ev.detail;
  if (typeof delivery !== "string") return;
  let end = delivery.indexOf("\n");
  const counts = JSON.parse(delivery.substring(0, end));
  const texts = [];
  for (let i = 0; i < counts.length; i++) {
    const start = end + 1;
    end = delivery.indexOf("\n", start);
    texts.push(delivery.substring(start, end));
  }
  let at = end + 1;
  texts.forEach((text, i) => {
    const [paths, message] = JSON.parse(text);
    paths.forEach((path, k) => {
      let node = message;
      for (let p = 0; p < path.length - 1; p++) node = node[path[p]];
      node[path[path.length - 1]] = delivery.substring(at, at + counts[i][k]);
      at += counts[i][k];
    });
    const handlers = listeners.get(message.event);
    if (!handlers) return;
    for (const [eventId, handler] of handlers) {
      try {
        handler({ event: message.event, id: eventId, payload: message.payload });
      } catch (e) {
        console.error(`listener of ${message.event} failed`, e);
      }
    }
  });
});

// A long answer's value from its parts; a part may end inside a character. An answer that is
// one string (a file's text) is read a slice of a part at a time, each slice's escapes undone as
// it comes, so that the page never holds the answer's JSON text beside its value, and what it
// drops as it goes is small: for a large file those were most of the page's memory.
const SLICE = 256 * 1024;
async function fetchParts(at, parts) {
  const decoder = new TextDecoder();
  const texts = [];
  let string = null;
  let held = ""; // an escape cut by the slice's end
  for (let i = 0; i < parts; i++) {
    const response = await fetch(`${at}/${i}`);
    if (!response.ok) throw new Error(`part ${i} of the answer is missing`);
    const bytes = new Uint8Array(await response.arrayBuffer());
    string ??= bytes[0] === 0x22;
    if (!string) {
      texts.push(decoder.decode(bytes, { stream: i + 1 < parts }));
      continue;
    }
    for (let from = i === 0 ? 1 : 0; from < bytes.length; from += SLICE) {
      const last = i + 1 === parts && from + SLICE >= bytes.length;
      const text = held + decoder.decode(bytes.subarray(from, from + SLICE), { stream: !last });
      const end = last ? text.length - 1 : wholeEscapes(text);
      held = text.slice(end);
      texts.push(unescapeJson(end === text.length ? text : text.slice(0, end)));
    }
  }
  return string ? texts.join("") : JSON.parse(texts.join(""));
}

// The text of a JSON string's content, its escapes undone.
const ESCAPED = { '"': '"', "\\": "\\", "/": "/", b: "\b", f: "\f", n: "\n", r: "\r", t: "\t" };
const unescapeJson = (text) =>
  text.indexOf("\\") < 0
    ? text
    : text.replace(/\\(?:u([0-9a-fA-F]{4})|(.))/g, (_, hex, c) => (hex ? String.fromCharCode(parseInt(hex, 16)) : ESCAPED[c]));

// How much of `text`, inside a JSON string, holds whole escapes: a "\" that begins an escape
// whose end is past the text's end stays out.
function wholeEscapes(text) {
  for (let i = text.length - 1; i >= Math.max(0, text.length - 6); i--) {
    if (text.charCodeAt(i) !== 0x5c) continue;
    let run = 1;
    while (i - run >= 0 && text.charCodeAt(i - run) === 0x5c) run++;
    // The second of "\\" ends an escape; nothing after it begins one.
    if (run % 2 === 0) return text.length;
    return i + (text.charCodeAt(i + 1) === 0x75 ? 6 : 2) <= text.length ? text.length : i;
  }
  return text.length;
}

function toBase64(bytes) {
  let binary = "";
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(binary);
}

export function invoke(cmd, args = {}) {
  return new Promise((resolve, reject) => {
    const id = nextId++;
    let bytes = null;
    if (args instanceof ArrayBuffer) bytes = new Uint8Array(args);
    else if (ArrayBuffer.isView(args)) bytes = new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
    // JSON text holds no line break of its own, so each part ends at one.
    const detail = bytes
      ? `${id}\n${JSON.stringify({ cmd, raw: toBase64(bytes) })}`
      : `${id}\n${JSON.stringify({ cmd })}\n${JSON.stringify(args)}`;
    pending.set(id, { resolve, reject });
    // The id travels outside the JSON, so even a call whose JSON the native side refuses is
    // answered.
    window.dispatchEvent(new CustomEvent("orbin:invoke", { detail }));
  });
}

// Resolves to a function that stops listening.
export async function listen(event, handler) {
  const eventId = await invoke("plugin:event|listen", { event, target: { kind: "Any" } });
  if (!listeners.has(event)) listeners.set(event, new Map());
  listeners.get(event).set(eventId, handler);
  return async () => {
    const handlers = listeners.get(event);
    if (!handlers || !handlers.delete(eventId)) return;
    await invoke("plugin:event|unlisten", { event, eventId });
  };
}

export function emit(event, payload = null) {
  return invoke("plugin:event|emit", { event, payload });
}

export function emitTo(target, event, payload = null) {
  return invoke("plugin:event|emit_to", { target, event, payload });
}
