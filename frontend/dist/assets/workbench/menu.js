// The page's actions: the command palette lists them, the native menu runs them by id, and the
// menu's items the page has no function for say so. Zoom and About are here too.
import { invoke } from "../bridge.js";
import {
  copyLineDown, copyLineUp, moveLineDown, moveLineUp, addCursorAbove, addCursorBelow, selectParentSyntax,
  selectSelectionMatches, openSearchPanel,
} from "../vendor/codemirror.mjs";
import { $ } from "./elements.js";
import { pick } from "./prompts.js";
import { status } from "./statusbar.js";

const ZOOM_KEY = "orbin.zoom";

// The labels of the native menu's items this page has no function for.
const unserved = {
  new_window: "New Window", open_view: "Open View", shrink_selection: "Shrink Selection",
  source_control: "Source Control", debug: "Run and Debug", extensions: "Extensions", problems: "Problems",
  output: "Output", debug_console: "Debug Console", toggle_fullscreen: "Toggle Full Screen", back: "Back",
  forward: "Forward", go_to_symbol: "Go to Symbol in Workspace", go_to_definition: "Go to Definition",
  go_to_references: "Go to References", start_debugging: "Start Debugging",
  run_without_debugging: "Run Without Debugging", stop_debugging: "Stop Debugging",
  restart_debugging: "Restart Debugging", toggle_breakpoint: "Toggle Breakpoint", split_terminal: "Split Terminal",
  run_task: "Run Task", run_build_task: "Run Build Task", documentation: "Documentation",
  release_notes: "Release Notes", keyboard_shortcuts: "Keyboard Shortcuts Reference", report_issue: "Report Issue",
  replace_in_files: "Replace in Files",
};

// `run`: the functions the actions call, by name; `nameAndVersion`: the app's, for About.
export function startMenu({ editor, language, run, nameAndVersion }) {
  let zoom = Number(localStorage.getItem(ZOOM_KEY)) || 1;
  function setZoom(value) {
    zoom = Math.min(3, Math.max(0.5, Math.round(value * 10) / 10));
    document.documentElement.style.zoom = String(zoom);
    localStorage.setItem(ZOOM_KEY, String(zoom));
    status(`Zoom ${Math.round(zoom * 100)}%`);
  }
  if (zoom !== 1) document.documentElement.style.zoom = String(zoom);

  async function showAbout() {
    const [name, version] = await nameAndVersion.catch(() => ["Orbin", "?"]);
    invoke("plugin:dialog|message", { message: `${name} ${version}\nA small code editor.`, title: `About ${name}` }).catch(() => {});
  }

  const withEditor = (command) => () => {
    if (!editor.doc) return status("No file is open");
    command(editor.view);
    editor.view.focus();
  };
  // The search panel takes the caret into its find field.
  const find = () => {
    if (!editor.doc) return status("No file is open");
    openSearchPanel(editor.view);
  };
  const actions = [
    ["new_file", "New File", run.newFile],
    ["open_file", "Open File…", run.pickFile],
    ["open_folder", "Open Folder…", run.pickFolder],
    ["open_recent", "Open Recent…", run.openRecent],
    ["save", "Save", run.saveFile],
    ["save_as", "Save As…", run.saveFileAs],
    ["save_all", "Save All", run.saveFile],
    ["close_editor", "Close Editor", run.closeEditor],
    ["close_window", "Close Window", run.closeWindow],
    ["find", "Find", find],
    ["replace", "Replace", find],
    ["find_in_files", "Find in Files", () => $("query").focus()],
    ["search", "Search", () => $("query").focus()],
    ["explorer", "Explorer", () => $("tree").scrollIntoView()],
    ["go_to_file", "Go to File…", run.quickOpen],
    ["go_to_line", "Go to Line/Column…", withEditor(() => editor.goToLine())],
    ["format_document", "Format Document", withEditor(() => language.formatDocument())],
    ["expand_selection", "Expand Selection", withEditor(selectParentSyntax)],
    ["copy_line_up", "Copy Line Up", withEditor(copyLineUp)],
    ["copy_line_down", "Copy Line Down", withEditor(copyLineDown)],
    ["move_line_up", "Move Line Up", withEditor(moveLineUp)],
    ["move_line_down", "Move Line Down", withEditor(moveLineDown)],
    ["add_cursor_above", "Add Cursor Above", withEditor(addCursorAbove)],
    ["add_cursor_below", "Add Cursor Below", withEditor(addCursorBelow)],
    ["select_all_occurrences", "Select All Occurrences", withEditor(selectSelectionMatches)],
    ["command_palette", "Command Palette…", () => commandPalette()],
    ["terminal", "Toggle Terminal", run.toggleTerminal],
    ["new_terminal", "New Terminal", run.newTerminal],
    ["zoom_in", "Zoom In", () => setZoom(zoom + 0.1)],
    ["zoom_out", "Zoom Out", () => setZoom(zoom - 0.1)],
    ["reset_zoom", "Reset Zoom", () => setZoom(1)],
    ["welcome", "Welcome", run.showWelcome],
    ["about", "About", showAbout],
  ];
  const actionById = new Map(actions.map(([id, label, action]) => [id, { label, run: action }]));

  function commandPalette() {
    pick(
      "Run a command",
      (query) =>
        actions
          .filter(([id, label]) => id !== "command_palette" && label.toLowerCase().includes(query.toLowerCase()))
          .map(([, label, action]) => ({ label, run: action })),
      () => editor.view.focus(),
    );
  }

  window.addEventListener("orbin-native-menu", (ev) => {
    if (typeof ev.detail !== "string") return;
    const id = ev.detail;
    const action = actionById.get(id);
    if (action) return void action.run();
    const label = unserved[id] ?? id.replace(/_/g, " ");
    status(`${label} is not available in this editor`);
  });
}
