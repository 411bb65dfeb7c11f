#pragma once
// The native menu bar and its click handler. The native side gives no item a meaning: a
// click on one of the program's own items becomes the page event "orbin-native-menu" in the
// window `main`, with the item's id as its detail; the shell carries out predefined items.
#include <string>
#include <string_view>

#include "core/app_handle.hpp"
#include "core/window_host.hpp"

namespace orbin {

// The fixed bar: File, Edit, Selection, View, Go, Run, Terminal, Window, Help. The shell
// makes the widgets when the bar is installed, so its creation errors arrive from set_menu.
MenuBar build_native_menu();

// The script that dispatches the page event for `item_id`, the id escaped for a
// single-quoted JavaScript string.
std::string native_menu_script(std::string_view item_id);

// Evaluates the event script in the window `main`, fire-and-forget; without that window the
// click is dropped.
void on_native_menu_event(AppHandle& app, std::string_view item_id);

}  // namespace orbin
