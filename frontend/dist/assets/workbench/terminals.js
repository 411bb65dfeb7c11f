// The terminal panel: sessions the page started, one shown at a time; the panel hides and
// shows without ending them, and its top edge resizes it.
import { invoke, listen } from "../bridge.js";
import { FitAddon } from "../vendor/addon-fit.mjs";
import { Terminal } from "../vendor/xterm.mjs";
import { $ } from "./elements.js";
import { endSession, forgetSession, recordSession } from "./sessions.js";

// `root`: the folder the shells start in (or null).
export function createTerminals({ editor, root }) {
  const terminals = new Map(); // terminal id -> {term, fit, element, tab, alive, written, telling}
  let shownTerminal = null;
  // While a spawn is on its way, the events of ids not known yet, which may be its session's.
  const early = new Map(); // terminal id -> [{data} | {exitCode}]
  let spawning = 0;
  const panelOpen = () => !document.body.classList.contains("panel-hidden");

  function showTerminal(id) {
    shownTerminal = id;
    for (const [tid, t] of terminals) {
      t.element.hidden = tid !== id;
      t.tab.classList.toggle("chosen", tid === id);
    }
    const t = terminals.get(id);
    if (t && panelOpen()) {
      t.fit.fit();
      t.term.focus();
    }
  }

  async function newTerminal() {
    document.body.classList.remove("panel-hidden");
    const element = document.createElement("div");
    element.className = "session";
    $("terminal").append(element);
    const term = new Terminal({
      fontFamily: '"DejaVu Sans Mono", monospace', fontSize: 12, cursorBlink: true,
      theme: { background: "#11141b", foreground: "#d8dee9" },
    });
    const fit = new FitAddon();
    term.loadAddon(fit);
    term.open(element);
    fit.fit();
    let id;
    spawning++;
    try {
      id = await invoke("terminal_spawn", { shell: null, args: null, cwd: root, env: null, cols: term.cols, rows: term.rows });
    } catch (e) {
      if (--spawning === 0) early.clear();
      term.write(`Terminal failed: ${e}\r\n`);
      return;
    }
    spawning--;
    recordSession("terminal", id);
    const tab = document.createElement("button");
    tab.textContent = String(terminals.size + 1);
    tab.title = `Terminal ${id}`;
    tab.addEventListener("click", () => showTerminal(id));
    $("terminal-tabs").append(tab);
    const t = { term, fit, element, tab, alive: true, written: 0, telling: false };
    terminals.set(id, t);
    for (const event of early.get(id) ?? []) {
      if ("data" in event) show(id, t, event.data);
      else exited(id, t, event.exitCode);
    }
    if (spawning === 0) early.clear();
    else early.delete(id);
    term.onData((data) => invoke("terminal_write", { terminalId: id, data }).catch(() => {}));
    term.onResize(({ cols, rows }) => invoke("terminal_resize", { terminalId: id, cols, rows }).catch(() => {}));
    showTerminal(id);
  }

  // Writes output to the screen and tells the native side what the screen has written, once
  // for each of the screen's turns at writing: its reader holds a flood back while too much is
  // unwritten, so the screen after a Ctrl+C is not queued behind seconds of it. (Output that
  // came before its spawn's answer is written and told too, or it would count as unwritten.)
  function show(id, t, data) {
    t.term.write(data, () => {
      t.written += data.length;
      if (t.telling) return;
      t.telling = true;
      queueMicrotask(() => {
        const chars = t.written;
        t.written = 0;
        t.telling = false;
        invoke("terminal_acknowledge", { terminalId: id, chars }).catch(() => {});
      });
    });
  }
  function exited(id, t, exitCode) {
    t.alive = false;
    forgetSession("terminal", id);
    t.term.write(`\r\n[process exited with code ${exitCode}]\r\n`);
  }
  function keepEarly(id, event) {
    if (spawning === 0) return;
    if (!early.has(id)) early.set(id, []);
    early.get(id).push(event);
  }

  listen("terminal-data", ({ payload }) => {
    const t = terminals.get(payload.terminal_id);
    if (t) show(payload.terminal_id, t, payload.data);
    else keepEarly(payload.terminal_id, { data: payload.data });
  }).catch(() => {});
  listen("terminal-exit", ({ payload }) => {
    const t = terminals.get(payload.terminal_id);
    if (t) exited(payload.terminal_id, t, payload.exit_code);
    else keepEarly(payload.terminal_id, { exitCode: payload.exit_code });
  }).catch(() => {});

  new ResizeObserver(() => {
    const t = terminals.get(shownTerminal);
    if (t && panelOpen()) t.fit.fit();
  }).observe($("terminal"));

  // Hides or shows the panel; the sessions keep running. The first showing starts one.
  function toggleTerminal() {
    if (panelOpen() && terminals.size > 0) {
      document.body.classList.add("panel-hidden");
      editor.view.focus();
      return;
    }
    document.body.classList.remove("panel-hidden");
    if (terminals.size === 0) newTerminal();
    else showTerminal(shownTerminal);
  }

  // Ends the sessions still running.
  async function endTerminals() {
    await Promise.all([...terminals].filter(([, t]) => t.alive).map(([id]) => endSession("terminal", id)));
  }

  $("new-terminal").addEventListener("click", newTerminal);

  // The panel's height follows the splitter above it.
  $("splitter").addEventListener("pointerdown", (ev) => {
    const splitter = $("splitter");
    splitter.setPointerCapture(ev.pointerId);
    const move = (e) => {
      const height = Math.max(60, Math.min(window.innerHeight - 160, window.innerHeight - e.clientY - 22));
      document.body.style.setProperty("--panel-height", `${height}px`);
    };
    splitter.addEventListener("pointermove", move);
    splitter.addEventListener("pointerup", () => splitter.removeEventListener("pointermove", move), { once: true });
  });

  return { newTerminal, toggleTerminal, endTerminals };
}
