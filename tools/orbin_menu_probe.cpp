// The test shell on the window fixture page, with a probe into its real menu bar for the menu
// tests. Commands arrive as lines on standard input once the page is up:
//   walk          prints every entry of the bar of window "main" as a "MENU-LINE" on stderr
//   activate-all  activates every entry in bar order, as clicks do
// and each is followed by "MENU-DONE <command>".
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "app/app.hpp"
#include "config/assets.hpp"
#include "platform/hygiene.hpp"
#include "shell/desktop_app_host.hpp"
#include "shell/shell.hpp"

namespace {

using orbin::shell::Shell;

std::vector<GtkWidget*> children(GtkWidget* container) {
  std::vector<GtkWidget*> out;
  GList* list = gtk_container_get_children(GTK_CONTAINER(container));
  for (GList* l = list; l; l = l->next) out.push_back(GTK_WIDGET(l->data));
  g_list_free(list);
  return out;
}

// "label|accelerator|underline": the accelerator as GTK names it ("<Primary><Shift>f"), empty
// for none; underline 1 when the label carries a mnemonic.
std::string describe_item(GtkWidget* item) {
  // The accelerators installed on the item, as its accel group holds them.
  std::string accelerator;
  GList* closures = gtk_widget_list_accel_closures(item);
  for (GList* l = closures; l && accelerator.empty(); l = l->next) {
    auto* closure = static_cast<GClosure*>(l->data);
    GtkAccelGroup* group = gtk_accel_group_from_accel_closure(closure);
    GtkAccelKey* key =
        group ? gtk_accel_group_find(
                    group, [](GtkAccelKey*, GClosure* c, gpointer want) -> gboolean { return c == want; }, closure)
              : nullptr;
    if (key && key->accel_key) {
      gchar* name = gtk_accelerator_name(key->accel_key, key->accel_mods);
      accelerator = name;
      g_free(name);
    }
  }
  g_list_free(closures);
  const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(item));
  return std::string(label ? label : "") + "|" + accelerator + "|" +
         (gtk_menu_item_get_use_underline(GTK_MENU_ITEM(item)) ? "1" : "0");
}

void walk(GtkWidget* bar) {
  for (GtkWidget* top : children(bar)) {
    std::fprintf(stderr, "MENU-LINE menu %s\n", gtk_menu_item_get_label(GTK_MENU_ITEM(top)));
    GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(top));
    if (!submenu) continue;
    for (GtkWidget* entry : children(submenu)) {
      if (GTK_IS_SEPARATOR_MENU_ITEM(entry))
        std::fprintf(stderr, "MENU-LINE ---\n");
      else
        std::fprintf(stderr, "MENU-LINE %s\n", describe_item(entry).c_str());
    }
  }
}

void activate_all(GtkWidget* bar) {
  for (GtkWidget* top : children(bar))
    if (GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(top)))
      for (GtkWidget* entry : children(submenu))
        if (!GTK_IS_SEPARATOR_MENU_ITEM(entry)) gtk_menu_item_activate(GTK_MENU_ITEM(entry));
}

}  // namespace

int main() {
  orbin::platform::apply_process_hygiene();
  orbin::shell::DesktopOptions options;
  options.start_path = "fixture/windows.html";
  options.console_to_stdout = true;
  orbin::shell::DesktopAppHost host(std::move(options));
  auto* shell = dynamic_cast<Shell*>(host.app().windows());
  std::thread commands([shell] {
    for (std::string line; std::getline(std::cin, line);) {
      orbin::shell::run_on_main([&] {
        orbin::shell::ShellWindow* main = shell->find("main");
        if (main && main->menu_bar && line == "walk") walk(main->menu_bar);
        if (main && main->menu_bar && line == "activate-all") activate_all(main->menu_bar);
      });
      std::fprintf(stderr, "MENU-DONE %s\n", line.c_str());
    }
  });
  commands.detach();
  return orbin::run(host, orbin::config::embedded_assets());
}
