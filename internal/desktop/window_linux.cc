#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include "internal/desktop/gui.h"
#include "internal/desktop/window.h"

// Xlib's headers define Status as a macro, which would rewrite base::Status.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#undef Status

namespace pel::desktop {
namespace {

// A WebKitGTK window. Its widgets are touched only on the GUI thread.
class webkitWindow : public window, public std::enable_shared_from_this<webkitWindow> {
 public:
  GtkWidget* win = nullptr;
  WebKitWebView* view = nullptr;
  std::atomic<bool> closed{false};
  std::atomic<uintptr_t> xid{0};

  // The page's load state, for snapshotWhenLoaded.
  std::mutex mu;  // guards the two below
  std::condition_variable changed;
  int loads_finished = 0;
  std::string load_error;

  void Show(const std::string& url) override {
    gui::Post([self = shared_from_this(), url] {
      if (self->closed) return;
      webkit_web_view_load_uri(self->view, url.c_str());
      gtk_window_present(GTK_WINDOW(self->win));  // restores a minimised window too
    });
  }

  uintptr_t Handle() const override { return closed ? 0 : xid.load(); }
};

struct signalData {
  std::shared_ptr<webkitWindow> w;
  std::function<void()> closed;
};

void onDestroy(GtkWidget*, gpointer data) {
  auto* d = static_cast<signalData*>(data);
  d->w->closed = true;
  if (d->closed) d->closed();
}

void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  auto* d = static_cast<signalData*>(data);
  std::lock_guard lock(d->w->mu);
  d->w->loads_finished++;
  d->w->changed.notify_all();
}

gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
  auto* d = static_cast<signalData*>(data);
  std::lock_guard lock(d->w->mu);
  d->w->load_error = std::string(uri ? uri : "") + ": " + (error ? error->message : "failed");
  return FALSE;  // the view then finishes the load with its error page
}

gboolean noContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) { return TRUE; }

void freeSignalData(gpointer data, GClosure*) { delete static_cast<signalData*>(data); }

class webkitHostImpl : public windowHost {
 public:
  base::Status Ready() override { return gui::Start(); }

  base::Result<std::filesystem::path> DataPath() override {
    auto cache = userCacheDir();
    if (!cache) return base::Fail(cache.error());
    auto dir = *cache / "Pellistan" / "WebView";
    if (auto made = base::MakeDirs(dir); !made) return base::Fail(made.error());
    return dir;
  }

  base::Result<std::shared_ptr<window>> Create(const std::filesystem::path& data, const std::string& url,
                                               std::function<void()> closed) override {
    auto w = std::make_shared<webkitWindow>();
    std::string failure;
    gui::Run([&] {
      auto data_dir = (data / "data").string(), cache_dir = (data / "cache").string();
      WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
          "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
      WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
      g_object_unref(manager);
      GtkWidget* view = webkit_web_view_new_with_context(context);
      g_object_unref(context);
      if (!view) {
        failure = "the web view couldn't be made";
        return;
      }
      WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
      webkit_settings_set_enable_developer_extras(settings, FALSE);

      w->win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
      w->view = WEBKIT_WEB_VIEW(view);
      gtk_window_set_title(GTK_WINDOW(w->win), "Pellistan");
      gtk_window_set_default_size(GTK_WINDOW(w->win), 1360, 880);
      gtk_window_set_position(GTK_WINDOW(w->win), GTK_WIN_POS_CENTER);
      gtk_window_set_icon_name(GTK_WINDOW(w->win), "pellistan");
      gtk_container_add(GTK_CONTAINER(w->win), view);

      g_signal_connect(view, "context-menu", G_CALLBACK(noContextMenu), nullptr);
      g_signal_connect_data(view, "load-changed", G_CALLBACK(onLoadChanged), new signalData{w, nullptr}, freeSignalData,
                            GConnectFlags(0));
      g_signal_connect_data(view, "load-failed", G_CALLBACK(onLoadFailed), new signalData{w, nullptr}, freeSignalData,
                            GConnectFlags(0));
      g_signal_connect_data(w->win, "destroy", G_CALLBACK(onDestroy), new signalData{w, std::move(closed)},
                            freeSignalData, GConnectFlags(0));
      // Keyboard focus goes to the page whenever the window is active.
      gtk_widget_grab_focus(view);

      webkit_web_view_load_uri(w->view, url.c_str());
      gtk_widget_show_all(w->win);
      GdkWindow* native = gtk_widget_get_window(w->win);
      if (native && GDK_IS_X11_WINDOW(native)) w->xid = static_cast<uintptr_t>(gdk_x11_window_get_xid(native));
    });
    if (!failure.empty()) return base::Fail(failure);
    return std::shared_ptr<window>(w);
  }
};

void snapshotDone(GObject* source, GAsyncResult* result, gpointer data) {
  auto* answer = static_cast<std::promise<base::Result<snapshot>>*>(data);
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!surface) {
    answer->set_value(base::Fail(std::string("snapshot: ") + (error ? error->message : "failed")));
    if (error) g_error_free(error);
    return;
  }
  cairo_surface_flush(surface);
  snapshot shot;
  shot.width = cairo_image_surface_get_width(surface);
  shot.height = cairo_image_surface_get_height(surface);
  int stride = cairo_image_surface_get_stride(surface);
  const unsigned char* bytes = cairo_image_surface_get_data(surface);
  for (int y = 0; bytes && y < shot.height; y++) {
    auto* row = reinterpret_cast<const uint32_t*>(bytes + static_cast<ptrdiff_t>(y) * stride);
    shot.argb.insert(shot.argb.end(), row, row + shot.width);
  }
  cairo_surface_destroy(surface);
  answer->set_value(std::move(shot));
}

}  // namespace

std::shared_ptr<windowHost> webkitHost() { return std::make_shared<webkitHostImpl>(); }

base::Result<snapshot> snapshotWhenLoaded(window& base_window) {
  auto* w = dynamic_cast<webkitWindow*>(&base_window);
  if (!w) return base::Fail("not a WebKitGTK window");
  {
    std::unique_lock lock(w->mu);
    w->changed.wait(lock, [&] { return w->loads_finished > 0; });
    if (!w->load_error.empty()) return base::Fail("the page didn't load: " + w->load_error);
  }
  std::promise<base::Result<snapshot>> answer;
  auto shot = answer.get_future();
  gui::Post([&] {
    webkit_web_view_get_snapshot(w->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                                 snapshotDone, &answer);
  });
  return shot.get();
}

}  // namespace pel::desktop
