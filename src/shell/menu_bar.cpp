// The native menu bar of every window, built from the GUI-free menu description.
#include <string>
#include <string_view>

#include "shell/shell.hpp"

namespace orbin::shell {
namespace {

// "CmdOrCtrl+Shift+N" -> "<Control><Shift>n"; empty when the key is not known to GDK.
std::string gtk_accelerator(std::string_view accelerator) {
  std::string out;
  std::string_view rest = accelerator;
  while (true) {
    // The search starts at 1, so a '+' in first place is not taken for a separator. "CmdOrCtrl+`"
    // splits at 9: the first round adds "<Control>", the second finds no '+', takes "`" as the key
    // and ends with "<Control>grave".
    auto plus = rest.find('+', 1);
    std::string_view part = rest.substr(0, plus);
    if (plus == std::string_view::npos) {
      std::string key(part);
      // GDK knows punctuation keys by name, not by character. Longer names such as "F5" pass
      // unchanged and must already be spelled GDK's way.
      if (key == "`")
        key = "grave";
      else if (key == "=")
        key = "equal";
      else if (key == "-")
        key = "minus";
      else if (key.size() == 1)
        key = std::string(1, static_cast<char>(g_ascii_tolower(key[0])));
      out += key;
      break;
    }
    if (part == "CmdOrCtrl" || part == "CommandOrControl" || part == "Ctrl" || part == "Control")
      out += "<Control>";
    else if (part == "Shift")
      out += "<Shift>";
    else if (part == "Alt")
      out += "<Alt>";
    else if (part == "Super" || part == "Meta")
      out += "<Super>";
    rest = rest.substr(plus + 1);
  }
  // Parsed only as a test: key stays 0 for text GDK can't read, and the empty result then leaves
  // the item without a shortcut.
  guint key = 0;
  GdkModifierType mods{};
  gtk_accelerator_parse(out.c_str(), &key, &mods);
  return key ? out : std::string();
}

// One is allocated for each item with a handler and belongs to that signal connection, whose
// destroy notify deletes it.
struct MenuContext {
  Shell* shell;
  std::string text;  // predefined items: the window whose bar holds them; items: their id
};

// The window is looked up by label at the moment of activation, so a label that no longer finds
// one does nothing.
void run_predefined(Shell& shell, const std::string& label, PredefinedMenuItem which) {
  ShellWindow* w = shell.find(label);
  if (!w) return;
  const char* command = nullptr;
  switch (which) {
    case PredefinedMenuItem::Undo:
      command = WEBKIT_EDITING_COMMAND_UNDO;
      break;
    case PredefinedMenuItem::Redo:
      command = WEBKIT_EDITING_COMMAND_REDO;
      break;
    case PredefinedMenuItem::Cut:
      command = WEBKIT_EDITING_COMMAND_CUT;
      break;
    case PredefinedMenuItem::Copy:
      command = WEBKIT_EDITING_COMMAND_COPY;
      break;
    case PredefinedMenuItem::Paste:
      command = WEBKIT_EDITING_COMMAND_PASTE;
      break;
    case PredefinedMenuItem::SelectAll:
      command = WEBKIT_EDITING_COMMAND_SELECT_ALL;
      break;
    case PredefinedMenuItem::Minimize:
      gtk_window_iconify(w->window);
      return;
    case PredefinedMenuItem::Maximize:
      gtk_window_maximize(w->window);
      return;
  }
  // Minimize and Maximize have returned by now; only the editing commands get here, and they act
  // on the page of the window holding the bar.
  webkit_web_view_execute_editing_command(w->view, command);
}

// The underscore in a label marks its mnemonic letter. Accelerators are already in GTK's syntax
// and skip gtk_accelerator; an empty one means no shortcut.
struct PredefinedLook {
  const char* label;
  const char* accelerator;
};

PredefinedLook predefined_look(PredefinedMenuItem which) {
  switch (which) {
    case PredefinedMenuItem::Undo:
      return {"_Undo", "<Control>z"};
    case PredefinedMenuItem::Redo:
      return {"_Redo", "<Control><Shift>z"};
    case PredefinedMenuItem::Cut:
      return {"Cu_t", "<Control>x"};
    case PredefinedMenuItem::Copy:
      return {"_Copy", "<Control>c"};
    case PredefinedMenuItem::Paste:
      return {"_Paste", "<Control>v"};
    case PredefinedMenuItem::SelectAll:
      return {"Select _All", "<Control>a"};
    case PredefinedMenuItem::Minimize:
      return {"_Minimize", "<Control>m"};
    case PredefinedMenuItem::Maximize:
      return {"Ma_ximize", ""};
  }
  return {"", ""};
}

// The shortcut emits the same "activate" signal as a click, so both run one handler. Empty or
// unreadable text gives key 0 and adds nothing.
void add_accelerator(GtkWidget* item, GtkAccelGroup* accel, const std::string& accelerator) {
  guint key = 0;
  GdkModifierType mods{};
  gtk_accelerator_parse(accelerator.c_str(), &key, &mods);
  if (key) gtk_widget_add_accelerator(item, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
}

// Declared ahead because build_entry and build_menu call each other, once per level of nested
// submenus.
GtkWidget* build_menu(Shell& shell, const std::string& label, GtkAccelGroup* accel,
                      const std::vector<MenuEntry>& entries);

// The returned widget is still floating: the menu shell it is appended to takes ownership.
GtkWidget* build_entry(Shell& shell, const std::string& label, GtkAccelGroup* accel, const MenuEntry& e) {
  switch (e.kind) {
    case MenuEntry::Kind::Separator:
      return gtk_separator_menu_item_new();
    case MenuEntry::Kind::Submenu: {
      // Labels from the description are shown literally, so an underscore in one is no mnemonic,
      // unlike in the predefined items.
      GtkWidget* item = gtk_menu_item_new_with_label(e.label.c_str());
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), build_menu(shell, label, accel, e.entries));
      gtk_widget_set_sensitive(item, e.enabled);
      return item;
    }
    case MenuEntry::Kind::Predefined: {
      auto look = predefined_look(e.predefined);
      GtkWidget* item = gtk_menu_item_new_with_mnemonic(look.label);
      add_accelerator(item, accel, look.accelerator);
      auto* ctx = new MenuContext{&shell, label};
      // The context's text is taken by the window label, so the action travels on the item itself,
      // as an integer packed into the pointer.
      g_object_set_data(G_OBJECT(item), "orbin-predefined", GINT_TO_POINTER(static_cast<int>(e.predefined)));
      g_signal_connect_data(
          item, "activate", G_CALLBACK(+[](GtkMenuItem* self, gpointer data) {
            auto* c = static_cast<MenuContext*>(data);
            auto which =
                static_cast<PredefinedMenuItem>(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(self), "orbin-predefined")));
            run_predefined(*c->shell, c->text, which);
          }),
          ctx, +[](gpointer data, GClosure*) { delete static_cast<MenuContext*>(data); }, GConnectFlags{});
      return item;
    }
    case MenuEntry::Kind::Item: {
      GtkWidget* item = gtk_menu_item_new_with_label(e.label.c_str());
      gtk_widget_set_sensitive(item, e.enabled);
      if (e.accelerator) add_accelerator(item, accel, gtk_accelerator(*e.accelerator));
      auto* ctx = new MenuContext{&shell, e.id};
      g_signal_connect_data(
          item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
            auto* c = static_cast<MenuContext*>(data);
            // The handler is read at activation, not when the bar is built, so one installed later
            // still serves existing items. It gets the item's id, not the window.
            if (c->shell->menu_handler) c->shell->menu_handler(c->shell->app(), c->text);
          }),
          ctx, +[](gpointer data, GClosure*) { delete static_cast<MenuContext*>(data); }, GConnectFlags{});
      return item;
    }
  }
  return gtk_separator_menu_item_new();
}

GtkWidget* build_menu(Shell& shell, const std::string& label, GtkAccelGroup* accel,
                      const std::vector<MenuEntry>& entries) {
  GtkWidget* menu = gtk_menu_new();
  gtk_menu_set_accel_group(GTK_MENU(menu), accel);
  for (const auto& e : entries) gtk_menu_shell_append(GTK_MENU_SHELL(menu), build_entry(shell, label, accel, e));
  return menu;
}

}  // namespace

// Also replaces an earlier bar, so it can run repeatedly on one window. menu_ must hold a
// description by then.
void Shell::install_menu(ShellWindow& w) {
  if (w.menu_bar) gtk_widget_destroy(w.menu_bar);
  if (w.accel) {
    gtk_window_remove_accel_group(w.window, w.accel);
    // Drops the reference kept in w.accel since gtk_accel_group_new; the window released its own
    // on the line before.
    g_object_unref(w.accel);
  }
  w.accel = gtk_accel_group_new();
  gtk_window_add_accel_group(w.window, w.accel);
  w.menu_bar = gtk_menu_bar_new();
  for (const auto& sub : menu_->submenus)
    gtk_menu_shell_append(GTK_MENU_SHELL(w.menu_bar), build_entry(*this, w.label, w.accel, sub));
  // Packing puts the bar after the children the box already has, hence the move to position 0.
  gtk_box_pack_start(w.box, w.menu_bar, FALSE, FALSE, 0);
  gtk_box_reorder_child(w.box, w.menu_bar, 0);  // above the bar that says the page stopped
  gtk_widget_show_all(w.menu_bar);
}

Result<void> Shell::set_menu(const MenuBar& bar) {
  return run_on_main([&]() -> Result<void> {
    // The whole bar is checked before menu_ changes, so a refused one leaves the stored
    // description and every window's bar as they were.
    for (const auto& sub : bar.submenus)
      if (sub.kind != MenuEntry::Kind::Submenu) return fail("the menu bar holds only submenus");
    menu_ = bar;
    // Runs after the assignment because install_menu builds from menu_, not from the argument.
    for (ShellWindow* w : all_windows()) install_menu(*w);
    return {};
  });
}

}  // namespace orbin::shell
