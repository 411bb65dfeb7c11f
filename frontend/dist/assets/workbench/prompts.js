// The page's questions: a prompt with buttons, the picker (a filtered list for the palette,
// quick open and recent folders) and the system's file dialog.
import { invoke } from "../bridge.js";
import { $ } from "./elements.js";
import { status } from "./statusbar.js";

// A question with buttons, answered with the chosen button's label. The button at `chosen` is
// the default, focused, so Enter answers it. Escape answers the last button (Cancel by
// convention), and so does a second question asked while one is open.
export function ask(message, buttons, chosen = 0) {
  const dialog = $("prompt");
  if (dialog.open) return Promise.resolve(buttons[buttons.length - 1]);
  $("prompt-text").textContent = message;
  return new Promise((resolve) => {
    const done = (answer) => {
      dialog.close();
      resolve(answer);
    };
    $("prompt-buttons").replaceChildren(
      ...buttons.map((label, i) => {
        const button = document.createElement("button");
        button.textContent = label;
        button.dataset.answer = label;
        if (i === chosen) button.className = "primary";
        button.addEventListener("click", () => done(label));
        return button;
      }),
    );
    dialog.oncancel = (ev) => {
      ev.preventDefault();
      done(buttons[buttons.length - 1]);
    };
    dialog.showModal();
    $("prompt-buttons").children[chosen].focus();
  });
}

// `source(query)` answers [{label, detail?, run}] (or a promise of them) for the typed text;
// `dismissed()` runs when the picker closes without a choice.
export function pick(placeholder, source, dismissed) {
  const box = $("picker");
  const input = $("picker-input");
  const list = $("picker-list");
  let items = [];
  let chosen = 0;
  let asked = 0;
  const render = () => {
    list.replaceChildren(
      ...items.map((item, i) => {
        const li = document.createElement("li");
        li.textContent = item.label;
        if (item.detail) li.append(Object.assign(document.createElement("span"), { textContent: item.detail }));
        if (i === chosen) li.className = "chosen";
        li.addEventListener("mousedown", (ev) => {
          ev.preventDefault();
          finish(item);
        });
        return li;
      }),
    );
  };
  const refresh = async () => {
    const mine = ++asked;
    const found = await source(input.value);
    if (mine !== asked) return;
    items = found;
    chosen = 0;
    render();
  };
  const finish = (item) => {
    box.hidden = true;
    input.oninput = input.onkeydown = input.onblur = null;
    if (item) item.run();
    else dismissed();
  };
  input.value = "";
  input.placeholder = placeholder;
  input.oninput = refresh;
  input.onblur = () => finish(null);
  input.onkeydown = (ev) => {
    if (ev.key === "Escape") finish(null);
    else if (ev.key === "Enter") finish(items[chosen] ?? null);
    else if (ev.key === "ArrowDown" || ev.key === "ArrowUp") {
      chosen = Math.max(0, Math.min(items.length - 1, chosen + (ev.key === "ArrowDown" ? 1 : -1)));
      render();
    } else return;
    ev.preventDefault();
  };
  box.hidden = false;
  input.focus();
  refresh();
}

// Asks for a file (or a folder) with the system dialog and hands its path to `then`.
// `defaultPath`: the folder it opens in (else the home folder).
export async function pickPath(directory, title, then, defaultPath = null) {
  try {
    const path = await invoke("plugin:dialog|open", { directory, multiple: false, title, defaultPath: defaultPath ?? undefined });
    if (typeof path === "string") await then(path);
  } catch (e) {
    status(`${title} failed: ${e}`);
  }
}
