// The native sessions this page started (streaming terminals and watches), kept in the
// window's sessionStorage until they end. A page whose web process ended (a crash, a kill) never
// ended its own, and the page loaded again in its window knew nothing of them: its shells ran
// on, a terminal held back for the screen blocked on its output for good. So each page first
// ends what a previous page of its window left. sessionStorage outlives the web process (it is
// held outside it) but not the editor's process, whose ids start again at 1: an id found there
// is always one of this process. Windows do not share it.
import { invoke } from "../bridge.js";

const KEY = "orbin.pageSessions";
// How each kind of session is ended; an id that ended meanwhile answers an error, which is no
// matter.
const END = {
  terminal: (id) => invoke("terminal_kill", { terminalId: id }),
  watch: (id) => invoke("watch_stop", { id }),
};

function read() {
  try {
    const kept = JSON.parse(sessionStorage.getItem(KEY) ?? "{}");
    return kept && typeof kept === "object" ? kept : {};
  } catch {
    return {};
  }
}
function change(kind, f) {
  const kept = read();
  const ids = new Set(Array.isArray(kept[kind]) ? kept[kind] : []);
  f(ids);
  kept[kind] = [...ids];
  try {
    sessionStorage.setItem(KEY, JSON.stringify(kept));
  } catch {
    // Without the storage a page ends its own sessions as before, and nothing more.
  }
}

// `kind`: "terminal" or "watch".
export const recordSession = (kind, id) => change(kind, (ids) => ids.add(id));
export const forgetSession = (kind, id) => change(kind, (ids) => ids.delete(id));

// Ends `kind`'s session `id` and forgets it.
export async function endSession(kind, id) {
  await END[kind](id).catch(() => {});
  forgetSession(kind, id);
}

// Ends the sessions a previous page of this window left running.
export async function endLeftSessions() {
  const kept = read();
  await Promise.all(
    Object.keys(END).flatMap((kind) =>
      (Array.isArray(kept[kind]) ? kept[kind] : []).filter(Number.isInteger).map((id) => endSession(kind, id)),
    ),
  );
}
