// The terminal panel: sessions the page started, one shown at a time; the panel hides and
// shows without ending them, and its top edge resizes it.
import { invoke, listen } from "../bridge.js";
import { FitAddon } from "../vendor/addon-fit.mjs";
import { Terminal } from "../vendor/xterm.mjs";
import { $ } from "./elements.js";

// `root`: the folder the shells start in (or null).
export function createTerminals({ editor, root }) {
  const terminals = new Map(); // terminal id -> {term, fit, element, tab, alive}
  let shownTerminal = null;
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
    try {
      id = await invoke("terminal_spawn", { shell: null, args: null, cwd: root, env: null, cols: term.cols, rows: term.rows });
    } catch (e) {
      term.write(`Terminal failed: ${e}\r\n`);
      return;
    }
    const tab = document.createElement("button");
    tab.textContent = String(terminals.size + 1);
    tab.title = `Terminal ${id}`;
    tab.addEventListener("click", () => showTerminal(id));
    $("terminal-tabs").append(tab);
    terminals.set(id, { term, fit, element, tab, alive: true });
    term.onData((data) => invoke("terminal_write", { terminalId: id, data }).catch(() => {}));
    term.onResize(({ cols, rows }) => invoke("terminal_resize", { terminalId: id, cols, rows }).catch(() => {}));
    showTerminal(id);
  }

  listen("terminal-data", ({ payload }) => {
    terminals.get(payload.terminal_id)?.term.write(payload.data);
  }).catch(() => {});
  listen("terminal-exit", ({ payload }) => {
    const t = terminals.get(payload.terminal_id);
    if (!t) return;
    t.alive = false;
    t.term.write(`\r\n[process exited with code ${payload.exit_code}]\r\n`);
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
    await Promise.all(
      [...terminals].filter(([, t]) => t.alive).map(([id]) => invoke("terminal_kill", { terminalId: id }).catch(() => {})),
    );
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
