#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "internal/desktop/gui.h"
#include "internal/desktop/process.h"
#include "internal/desktop/tray.h"

namespace pel::desktop {

const std::string_view kTrayIcon =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="48" height="48" viewBox="0 0 48 48">)"
    R"(<rect x="3" y="3" width="42" height="42" rx="10" fill="#1f7a5a"/>)"
    R"(<path d="M17 36V12h9.5c5.5 0 9 3.1 9 8s-3.5 8-9 8H22v8z M22 23.5h4c2.6 0 4.2-1.3 4.2-3.5s-1.6-3.5-4.2-3.5h-4z")"
    R"( fill="#ffffff"/></svg>)";

namespace {

// Quit ends Run; everything else is a no-op. Used where no tray host can show
// an icon: the tray then only drains its status queue.
class standInTray : public trayModule {
 public:
  void Run(std::function<void()> ready, std::function<void()> exit) override {
    ready();
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return quit_; });
    lock.unlock();
    exit();
  }
  void Quit() override {
    std::lock_guard lock(mu_);
    quit_ = true;
    cv_.notify_all();
  }
  void SetIcon(std::string_view) override {}
  void SetTooltip(const std::string&) override {}
  int AddItem(const std::string&, std::function<void()>) override { return items_++; }
  void Disable(int) override {}
  void SetTitle(int, const std::string&) override {}
  void AddSeparator() override {}
  void SetLeftClick(std::function<void()>) override {}

 private:
  std::mutex mu_;  // guards quit_
  std::condition_variable cv_;
  bool quit_ = false;
  std::atomic<int> items_{0};
};

void runHandler(GtkMenuItem*, gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  if (*fn) (*fn)();
}
void freeHandler(gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); }

// The left click: libayatana-appindicator has no callback for it (the item
// offers only its menu), but the tray host still sends the item's Activate
// call over the session bus. A filter on the bus connection the indicator
// shares sees that call on its way in and hands the click to the GUI thread;
// the indicator still answers the call itself.
struct leftClicks {
  std::mutex mu;  // guards clicked
  std::function<void()> clicked;
};

GDBusMessage* seeActivate(GDBusConnection*, GDBusMessage* msg, gboolean incoming, gpointer data) {
  if (incoming && g_dbus_message_get_message_type(msg) == G_DBUS_MESSAGE_TYPE_METHOD_CALL &&
      g_strcmp0(g_dbus_message_get_interface(msg), "org.kde.StatusNotifierItem") == 0 &&
      g_strcmp0(g_dbus_message_get_member(msg), "Activate") == 0) {
    auto* clicks = static_cast<std::shared_ptr<leftClicks>*>(data);
    std::function<void()> fn;
    {
      std::lock_guard lock((*clicks)->mu);
      fn = (*clicks)->clicked;
    }
    if (fn) gui::Post(std::move(fn));
  }
  return msg;
}

void freeClicks(gpointer data) { delete static_cast<std::shared_ptr<leftClicks>*>(data); }

// A StatusNotifierItem through libayatana-appindicator, on the GUI thread.
// "Open Pellistan" is the menu's first item; a left click (the host's
// Activate call) opens the window too.
class indicatorTray : public trayModule, public std::enable_shared_from_this<indicatorTray> {
 public:
  void Run(std::function<void()> ready, std::function<void()> exit) override {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    guint filter = 0;
    if (bus)
      filter = g_dbus_connection_add_filter(bus, seeActivate, new std::shared_ptr<leftClicks>(clicks_), freeClicks);
    gui::Run([&] {
      indicator_ = app_indicator_new("pellistan", "pellistan", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
      menu_ = gtk_menu_new();
      ready();
      gtk_widget_show_all(menu_);
      app_indicator_set_menu(indicator_, GTK_MENU(menu_));
      app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    });
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return quit_; });
    }
    gui::Run([&] {
      app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
      // The menu first: the indicator's own reference keeps it alive until
      // the indicator goes, which would leave menu_ pointing at nothing.
      gtk_widget_destroy(menu_);
      g_object_unref(indicator_);
      indicator_ = nullptr;
      menu_ = nullptr;
      items_.clear();
    });
    if (bus) {
      g_dbus_connection_remove_filter(bus, filter);
      g_object_unref(bus);
    }
    exit();
  }

  void Quit() override {
    std::lock_guard lock(mu_);
    quit_ = true;
    cv_.notify_all();
  }

  void SetIcon(std::string_view svg) override {
    gui::Post([this, self = shared_from_this(), image = std::string(svg)] {
      if (!indicator_) return;
      auto cache = userCacheDir();
      if (!cache) return;
      auto dir = *cache / "Pellistan" / "icons";
      auto file = dir / "pellistan.svg";
      auto old = base::ReadFile(file);
      if (!old || *old != image) {
        if (!base::MakeDirs(dir) || !base::WriteFileAtomic(file, image)) return;
      }
      app_indicator_set_icon_theme_path(indicator_, dir.c_str());
      app_indicator_set_icon_full(indicator_, "pellistan", "Pellistan");
    });
  }

  void SetTooltip(const std::string& text) override {
    gui::Post([this, self = shared_from_this(), text] {
      if (indicator_) app_indicator_set_title(indicator_, text.c_str());
    });
  }

  int AddItem(const std::string& title, std::function<void()> clicked) override {
    int id = next_++;
    gui::Post([this, self = shared_from_this(), id, title, clicked = std::move(clicked)]() mutable {
      if (!menu_) return;
      GtkWidget* item = gtk_menu_item_new_with_label(title.c_str());
      g_signal_connect_data(item, "activate", G_CALLBACK(runHandler), new std::function<void()>(std::move(clicked)),
                            freeHandler, GConnectFlags(0));
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
      gtk_widget_show(item);
      if (items_.size() <= static_cast<size_t>(id)) items_.resize(id + 1, nullptr);
      items_[id] = item;
    });
    return id;
  }

  void Disable(int item) override {
    gui::Post([this, self = shared_from_this(), item] {
      if (auto* w = find(item)) gtk_widget_set_sensitive(w, FALSE);
    });
  }

  void SetTitle(int item, const std::string& title) override {
    gui::Post([this, self = shared_from_this(), item, title] {
      if (auto* w = find(item)) gtk_menu_item_set_label(GTK_MENU_ITEM(w), title.c_str());
    });
  }

  void AddSeparator() override {
    next_++;
    gui::Post([this, self = shared_from_this()] {
      if (!menu_) return;
      GtkWidget* sep = gtk_separator_menu_item_new();
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), sep);
      gtk_widget_show(sep);
    });
  }

  void SetLeftClick(std::function<void()> clicked) override {
    std::lock_guard lock(clicks_->mu);
    clicks_->clicked = std::move(clicked);
  }

 private:
  GtkWidget* find(int item) { return item >= 0 && static_cast<size_t>(item) < items_.size() ? items_[item] : nullptr; }

  // The widgets are touched on the GUI thread only.
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::vector<GtkWidget*> items_;
  std::shared_ptr<leftClicks> clicks_ = std::make_shared<leftClicks>();
  std::atomic<int> next_{0};
  std::mutex mu_;  // guards quit_
  std::condition_variable cv_;
  bool quit_ = false;
};

// A session bus that is there already (GLib would otherwise try to launch
// one) and a StatusNotifier host registered on it.
bool trayHostPresent() {
  if (!sessionBusThere()) return false;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  GVariant* reply =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    g_clear_error(&error);
    return false;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

}  // namespace

std::shared_ptr<trayModule> systemTray() {
  if (gui::Start() && trayHostPresent()) return std::make_shared<indicatorTray>();
  return std::make_shared<standInTray>();
}

std::shared_ptr<trayModule> statusNotifierTray() { return std::make_shared<indicatorTray>(); }

}  // namespace pel::desktop
