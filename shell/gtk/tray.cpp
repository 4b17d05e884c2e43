#include "shell/gtk/tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <string>

#include "shell/core/config.hpp"
#include "shell/core/icons.hpp"

namespace glowdeck::shell::gtkui {
namespace {

struct TrayEntry {
  const TrayActions* actions;
  std::string id;
};

void OnTrayEntry(GtkMenuItem*, gpointer data) {
  const auto* entry = static_cast<const TrayEntry*>(data);
  entry->actions->HandleTrayMenu(entry->id);
}

}  // namespace

Tray::~Tray() {
  if (indicator_ != nullptr) g_object_unref(indicator_);
  if (menu_ != nullptr) gtk_widget_destroy(GTK_WIDGET(menu_));
}

Status Tray::Build(const TrayActions* actions, const std::optional<std::string>& picture_folder) {
  GtkWidget* menu = gtk_menu_new();
  if (menu != nullptr) menu_ = g_object_ref_sink(menu);
  GtkWidget* open_item = nullptr;
  if (menu == nullptr) return Fail(NewError("could not create the tray menu"));
  for (const TrayMenuItem& item : TrayMenuItems()) {
    GtkWidget* widget = item.id.empty() ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.text.c_str());
    if (widget == nullptr) return Fail(Errorf("could not create the tray menu item {}", item.id));
    if (!item.id.empty()) {
      g_signal_connect_data(widget, "activate", G_CALLBACK(&OnTrayEntry), new TrayEntry{actions, item.id},
                            [](gpointer data, GClosure*) { delete static_cast<TrayEntry*>(data); }, GConnectFlags(0));
    }
    if (item.id == "open") open_item = widget;
    gtk_widget_show(widget);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
  }
  // Without a panel that hosts status items the indicator falls back to a
  // status icon of its own, drawn from this process's icon theme. That
  // fallback looks for the indicator's folder in the theme's search path
  // and reads past the end of the path list when the folder is not there
  // (a crash now and then); with the folder added first it finds it, and
  // the fallback icon finds the picture.
  if (picture_folder) gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), picture_folder->c_str());
  // The panel looks the name up in the folder first, then in the theme
  // (where an installed program has the same picture).
  AppIndicator* indicator = app_indicator_new_with_path(kTrayIndicatorId, kIconName,
                                                        APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                        picture_folder ? picture_folder->c_str() : nullptr);
  if (indicator == nullptr) return Fail(NewError("asset not found: tray icon"));
  app_indicator_set_title(indicator, kProductName);
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  // The icon's own activation does what a click on it does: the indicator
  // activates an entry of its menu for it, and "open" shows the window.
  app_indicator_set_secondary_activate_target(indicator, open_item);
  indicator_ = indicator;
  return {};
}

}  // namespace glowdeck::shell::gtkui
