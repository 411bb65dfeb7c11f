/*
 * Builds the native menu bar and passes clicks on it to the page in the main window. The setup
 * step gives the bar to the window host, and start-up installs the click handler. The two halves
 * meet only in the item's id: it is set on the entry, comes back to the handler as text, and is
 * sent on inside a small script that raises an event in the page. No action is carried out here;
 * what an id does is up to the page's listener.
 */
#include "app/menu.hpp"

#include "config/app_context.hpp"

namespace orbin {

namespace {

// A null accelerator means an entry without a shortcut. It is turned into an empty optional here
// because making a std::string from a null pointer is undefined. So "Open Folder..." passes
// nullopt, while "Save" passes "CmdOrCtrl+S".
MenuEntry item(const char* id, const char* label, const char* accelerator = nullptr) {
  return MenuEntry::item(id, label, accelerator ? std::optional<std::string>(accelerator) : std::nullopt);
}
MenuEntry separator() { return MenuEntry::separator(); }
// These entries are given no id, label or shortcut here, only which standard item they are.
MenuEntry predefined(PredefinedMenuItem which) { return MenuEntry::predefined_item(which); }

}  // namespace

// The ids are a contract with the page: a changed id still builds and still sends its event, but a
// listener that waits for the old one no longer answers. Labels can be changed without that
// effect. Each id is used once in the bar, which matters because the handler gets nothing else to
// tell entries apart, not even the submenu.
MenuBar build_native_menu() {
  using P = PredefinedMenuItem;
  MenuBar bar;
  // Entries stand in the order written here, with separators as entries of their own. To add one,
  // give it an id not yet used and, if it has a shortcut, the accelerator as third argument.
  bar.submenus = {
      MenuEntry::submenu("File",
                         {
                             item("new_file", "New File", "CmdOrCtrl+N"),
                             item("new_window", "New Window", "CmdOrCtrl+Shift+N"),
                             separator(),
                             item("open_file", "Open File...", "CmdOrCtrl+O"),
                             item("open_folder", "Open Folder..."),
                             item("open_recent", "Open Recent"),
                             separator(),
                             item("save", "Save", "CmdOrCtrl+S"),
                             item("save_as", "Save As...", "CmdOrCtrl+Shift+S"),
                             item("save_all", "Save All", "CmdOrCtrl+Alt+S"),
                             separator(),
                             item("close_editor", "Close Editor", "CmdOrCtrl+W"),
                             item("close_window", "Close Window", "CmdOrCtrl+Shift+W"),
                         }),
      MenuEntry::submenu("Edit",
                         {
                             predefined(P::Undo),
                             predefined(P::Redo),
                             separator(),
                             predefined(P::Cut),
                             predefined(P::Copy),
                             predefined(P::Paste),
                             separator(),
                             item("find", "Find", "CmdOrCtrl+F"),
                             item("replace", "Replace", "CmdOrCtrl+H"),
                             separator(),
                             item("find_in_files", "Find in Files", "CmdOrCtrl+Shift+F"),
                             item("replace_in_files", "Replace in Files", "CmdOrCtrl+Shift+H"),
                         }),
      MenuEntry::submenu("Selection",
                         {
                             predefined(P::SelectAll),
                             item("expand_selection", "Expand Selection", "CmdOrCtrl+Shift+Right"),
                             item("shrink_selection", "Shrink Selection", "CmdOrCtrl+Shift+Left"),
                             separator(),
                             item("copy_line_up", "Copy Line Up", "Alt+Shift+Up"),
                             item("copy_line_down", "Copy Line Down", "Alt+Shift+Down"),
                             item("move_line_up", "Move Line Up", "Alt+Up"),
                             item("move_line_down", "Move Line Down", "Alt+Down"),
                             separator(),
                             item("add_cursor_above", "Add Cursor Above", "CmdOrCtrl+Alt+Up"),
                             item("add_cursor_below", "Add Cursor Below", "CmdOrCtrl+Alt+Down"),
                             item("select_all_occurrences", "Select All Occurrences", "CmdOrCtrl+Shift+L"),
                         }),
      MenuEntry::submenu("View",
                         {
                             item("command_palette", "Command Palette...", "CmdOrCtrl+Shift+P"),
                             item("open_view", "Open View..."),
                             separator(),
                             item("explorer", "Explorer", "CmdOrCtrl+Shift+E"),
                             item("search", "Search", "CmdOrCtrl+Shift+F"),
                             item("source_control", "Source Control", "CmdOrCtrl+Shift+G"),
                             item("debug", "Run and Debug", "CmdOrCtrl+Shift+D"),
                             item("extensions", "Extensions", "CmdOrCtrl+Shift+X"),
                             separator(),
                             item("problems", "Problems", "CmdOrCtrl+Shift+M"),
                             item("output", "Output", "CmdOrCtrl+Shift+U"),
                             item("terminal", "Terminal", "CmdOrCtrl+`"),
                             item("debug_console", "Debug Console", "CmdOrCtrl+Shift+Y"),
                             separator(),
                             item("toggle_fullscreen", "Toggle Full Screen", "F11"),
                             item("zoom_in", "Zoom In", "CmdOrCtrl+="),
                             item("zoom_out", "Zoom Out", "CmdOrCtrl+-"),
                             item("reset_zoom", "Reset Zoom", "CmdOrCtrl+0"),
                         }),
      MenuEntry::submenu("Go",
                         {
                             item("back", "Back", "CmdOrCtrl+Alt+Left"),
                             item("forward", "Forward", "CmdOrCtrl+Alt+Right"),
                             separator(),
                             item("go_to_file", "Go to File...", "CmdOrCtrl+P"),
                             item("go_to_symbol", "Go to Symbol in Workspace...", "CmdOrCtrl+T"),
                             separator(),
                             item("go_to_line", "Go to Line/Column...", "CmdOrCtrl+G"),
                             item("go_to_definition", "Go to Definition", "F12"),
                             item("go_to_references", "Go to References", "Shift+F12"),
                         }),
      MenuEntry::submenu("Run",
                         {
                             item("start_debugging", "Start Debugging", "F5"),
                             item("run_without_debugging", "Run Without Debugging", "CmdOrCtrl+F5"),
                             item("stop_debugging", "Stop Debugging", "Shift+F5"),
                             item("restart_debugging", "Restart Debugging", "CmdOrCtrl+Shift+F5"),
                             separator(),
                             item("toggle_breakpoint", "Toggle Breakpoint", "F9"),
                         }),
      MenuEntry::submenu("Terminal",
                         {
                             item("new_terminal", "New Terminal", "CmdOrCtrl+Shift+`"),
                             item("split_terminal", "Split Terminal"),
                             separator(),
                             item("run_task", "Run Task..."),
                             item("run_build_task", "Run Build Task...", "CmdOrCtrl+Shift+B"),
                         }),
      MenuEntry::submenu("Window",
                         {
                             predefined(P::Minimize),
                             predefined(P::Maximize),
                         }),
      MenuEntry::submenu("Help",
                         {
                             item("welcome", "Welcome"),
                             item("documentation", "Documentation"),
                             item("release_notes", "Release Notes"),
                             separator(),
                             item("keyboard_shortcuts", "Keyboard Shortcuts Reference"),
                             separator(),
                             item("report_issue", "Report Issue"),
                             separator(),
                         }),
  };
  return bar;
}

// Puts the id into a JavaScript string between single quotes, where a bare quote would end the
// string and a bare backslash would change the character after it. The ids in this menu are
// lower-case letters and underscores, so they pass unchanged; an id such as a'b\c would become
// a\'b\\c. Other characters, line breaks among them, are copied as they are.
std::string native_menu_script(std::string_view item_id) {
  // One pass gives the text of doubling every backslash and then escaping every quote.
  std::string escaped;
  // Exact when nothing needs escaping; each escaped character adds one more, and the string then
  // grows by itself.
  escaped.reserve(item_id.size());
  // Each character of the id is looked at once, so a backslash added for a quote is not doubled in
  // turn. Two passes in the wrong order, quotes first, would make \\' out of a quote, and that
  // ends the string.
  for (char c : item_id) {
    if (c == '\\')
      escaped += "\\\\";
    else if (c == '\'')
      escaped += "\\'";
    else
      escaped += c;
  }
  // The page must listen on `window` for this exact event name. It finds the id in `detail`, with
  // the escapes already undone by the JavaScript parser.
  return "window.dispatchEvent(new CustomEvent('orbin-native-menu', { detail: '" + escaped + "' }))";
}

// The event goes to the main window whichever window was in front, as the handler is told only the
// id. The click is dropped if there is no window host or the main window is gone.
void on_native_menu_event(AppHandle& app, std::string_view item_id) {
  WindowHost* windows = app.windows();
  const auto main_label = config::kMainWindowLabel;
  // The null test has to stand first: a host without windows has no window list to ask.
  if (!windows || !windows->exists(main_label)) return;
  // A window closing meanwhile takes the click with it; nobody waits for an answer.
  (void)windows->evaluate_script(main_label, native_menu_script(item_id));
}

}  // namespace orbin
