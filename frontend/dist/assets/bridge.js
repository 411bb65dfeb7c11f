// The page side of the command bridge. The native bridge lives in a script world of its own
// that the page cannot reach; the two talk through DOM events carrying JSON text:
//   page -> native  "orbin:invoke"  id "\n" {cmd} "\n" args (or id "\n" {cmd, raw: base64} for bytes);
//                   the arguments stand apart so the native side reads byte arrays compactly
//   native -> page  "orbin:answer"  {id, ok} | {id, err}
//   native -> page  "orbin:event"   [paths, {event, payload}]: the payload's long strings are
//                   null there, and came before it, one "orbin:event-part" each, in the order of
//                   the paths (strings cross the worlds as they are; parsing their escapes was
//                   most of the page's work for terminal output)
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
  else call.resolve(answer.ok);
});

let parts = [];
window.addEventListener("orbin:event-part", (ev) => {
  if (typeof ev.detail === "string") parts.push(ev.detail);
});

window.addEventListener("orbin:event", (ev) => {
  if (typeof ev.detail !== "string") return;
  const [paths, message] = JSON.parse(ev.detail);
  const taken = parts;
  parts = [];
  paths.forEach((path, i) => {
    let node = message;
    for (let k = 0; k < path.length - 1; k++) node = node[path[k]];
    node[path[path.length - 1]] = taken[i];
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
