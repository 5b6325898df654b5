// The window's own menu, opened with Alt+Space.
#include "platform/gtk_internal.hpp"

namespace pavix::gtk_backend {

GtkWidget* menu_item(const MenuItem& item) {
  if (item.separator) return gtk_separator_menu_item_new();
  GtkWidget* entry = gtk_menu_item_new();
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 24);
  const auto tab = item.label.find('\t');
  gtk_box_pack_start(GTK_BOX(box), gtk_label_new(item.label.substr(0, tab).c_str()), FALSE, FALSE, 0);
  if (tab != std::string::npos) {
    GtkWidget* hint = gtk_label_new(item.label.substr(tab + 1).c_str());
    gtk_style_context_add_class(gtk_widget_get_style_context(hint), "dim-label");
    gtk_box_pack_end(GTK_BOX(box), hint, FALSE, FALSE, 0);
  }
  gtk_container_add(GTK_CONTAINER(entry), box);
  return entry;
}

struct MenuChoice {
  GtkPlatform* platform;
  std::function<void(int)>* chosen;
  int id;
};

void GtkPlatform::add_window_menu(PlatformWindow& window, const std::vector<MenuItem>& items,
                                  std::function<void(int id)> chosen) {
  auto& impl = static_cast<GtkWindowImpl&>(window);
  menu_chosen_ = std::move(chosen);
  GtkWidget* menu = gtk_menu_new();
  for (const MenuItem& item : items) {
    GtkWidget* entry = menu_item(item);
    if (!item.separator) {
      auto choice = std::make_unique<MenuChoice>(MenuChoice{this, &menu_chosen_, item.id});
      g_signal_connect_data(entry, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                              auto* c = static_cast<MenuChoice*>(data);
                              (*c->chosen)(c->id);
                              c->platform->deliver(OtherEvent{});
                            }),
                            choice.release(),
                            [](gpointer data, GClosure*) {
                              std::unique_ptr<MenuChoice>(static_cast<MenuChoice*>(data));
                            },
                            GConnectFlags(0));
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
  }
  gtk_widget_show_all(menu);
  gtk_menu_attach_to_widget(GTK_MENU(menu), GTK_WIDGET(impl.gtk()), nullptr);
  impl.set_menu(menu);
}

}  // namespace pavix::gtk_backend
