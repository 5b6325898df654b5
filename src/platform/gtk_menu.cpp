// The window's own menu. X11 gives a client no way to add entries to the
// window manager's window menu, so the window carries a menu of its own and
// opens it on Alt+Space (see on_key_event). Many window managers keep
// Alt+Space for their own menu, and the title bar is theirs too, so the same
// entries also end the page's context menu, where a mouse reaches them.
#include "platform/gtk_internal.hpp"

namespace pavix::gtk_backend {

namespace {

constexpr const char* kMenuKey = "pavix-window-menu";

// The label, and the text after its tab right-aligned and dimmed as a
// shortcut hint. The hint binds no key: the page's own script handles those.
GtkWidget* menu_item(const MenuItem& item) {
  if (item.separator) return gtk_separator_menu_item_new();
  GtkWidget* entry = gtk_menu_item_new();
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 24);
  const auto tab = item.label.find('\t');
  GtkWidget* label = gtk_label_new(item.label.substr(0, tab).c_str());
  gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
  gtk_box_pack_start(GTK_BOX(box), label, TRUE, TRUE, 0);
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
  int id;
};

void on_activate(GtkMenuItem*, gpointer data) {
  auto* c = static_cast<MenuChoice*>(data);
  c->platform->choose_menu_item(c->id);
}

void on_action(GSimpleAction*, GVariant*, gpointer data) {
  auto* c = static_cast<MenuChoice*>(data);
  c->platform->choose_menu_item(c->id);
}

void free_choice(gpointer data, GClosure*) {
  std::unique_ptr<MenuChoice>(static_cast<MenuChoice*>(data));
}

}  // namespace

void GtkPlatform::choose_menu_item(int id) {
  if (menu_chosen_) menu_chosen_(id);
  // The choice only recorded a request; the loop carries it out on this event.
  deliver(TimerOrMenu{});
}

void append_window_menu(GtkPlatform& platform, WebKitContextMenu* menu) {
  for (const MenuItem& item : platform.menu_items()) {
    if (item.separator) {
      webkit_context_menu_append(menu, webkit_context_menu_item_new_separator());
      continue;
    }
    // A context menu shows no shortcut hints.
    const std::string label = item.label.substr(0, item.label.find('\t'));
    const std::string name = "pavix-menu-" + std::to_string(item.id);
    GObjectPtr<GSimpleAction> action(g_simple_action_new(name.c_str(), nullptr));
    auto choice = std::make_unique<MenuChoice>(MenuChoice{&platform, item.id});
    g_signal_connect_data(action.get(), "activate", G_CALLBACK(on_action), choice.release(),
                          free_choice, GConnectFlags(0));
    webkit_context_menu_append(
        menu, webkit_context_menu_item_new_from_gaction(G_ACTION(action.get()), label.c_str(), nullptr));
  }
}

void GtkPlatform::add_window_menu(PlatformWindow& window, const std::vector<MenuItem>& items,
                                  std::function<void(int id)> chosen) {
  auto& impl = static_cast<GtkWindowImpl&>(window);
  menu_chosen_ = std::move(chosen);
  menu_items_ = items;
  GtkWidget* menu = gtk_menu_new();
  for (const MenuItem& item : items) {
    GtkWidget* entry = menu_item(item);
    if (!item.separator) {
      auto choice = std::make_unique<MenuChoice>(MenuChoice{this, item.id});
      g_signal_connect_data(entry, "activate", G_CALLBACK(on_activate), choice.release(),
                            free_choice, GConnectFlags(0));
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
  }
  gtk_widget_show_all(menu);
  // Attached, the menu lives and dies with the window.
  GtkWidget* toplevel = GTK_WIDGET(impl.gtk());
  gtk_menu_attach_to_widget(GTK_MENU(menu), toplevel, nullptr);
  g_object_set_data(G_OBJECT(toplevel), kMenuKey, menu);
}

// Opens the menu where a window menu opens: at the top-left corner of the
// window's content, just below the title bar, with the first entry selected
// so that the arrow keys and Enter work at once.
bool popup_window_menu(GtkWidget* toplevel, const GdkEvent* trigger) {
  auto* menu = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(toplevel), kMenuKey));
  if (!menu) return false;
  gtk_menu_popup_at_widget(GTK_MENU(menu), toplevel, GDK_GRAVITY_NORTH_WEST,
                           GDK_GRAVITY_NORTH_WEST, trigger);
  gtk_menu_shell_select_first(GTK_MENU_SHELL(menu), TRUE);
  return true;
}

}  // namespace pavix::gtk_backend
