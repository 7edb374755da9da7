#include <gio/gio.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "internal/desktop/folders.h"
#include "internal/desktop/wait.h"
#include "internal/desktop/window.h"

namespace pel::desktop {
namespace {

using namespace std::chrono_literals;

// What the portal's Request object answered.
struct portalResponse {
  bool got = false;
  guint32 code = 2;
  std::string uri;
  GMainLoop* loop = nullptr;
};

void onResponse(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                gpointer data) {
  auto* r = static_cast<portalResponse*>(data);
  GVariant* results = nullptr;
  g_variant_get(params, "(u@a{sv})", &r->code, &results);
  if (results) {
    if (GVariant* uris = g_variant_lookup_value(results, "uris", G_VARIANT_TYPE_STRING_ARRAY)) {
      gsize n = 0;
      const gchar** list = g_variant_get_strv(uris, &n);
      if (n > 0) r->uri = list[0];
      g_free(list);
      g_variant_unref(uris);
    }
    g_variant_unref(results);
  }
  r->got = true;
  if (r->loop) g_main_loop_quit(r->loop);
}

// The portal's FileChooser.OpenFile in folder mode, waited for on this thread
// with a main context of its own.
base::Result<std::string> portalDialog(const std::string& title, uintptr_t owner) {
  if (!sessionBusThere()) return base::Fail("the folder box isn't available: no session bus");
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::string why = error ? error->message : "no session bus";
    g_clear_error(&error);
    return base::Fail("the folder box isn't available: " + why);
  }
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  portalResponse response;
  response.loop = g_main_loop_new(context, FALSE);

  std::string sender = g_dbus_connection_get_unique_name(bus) + 1;
  for (auto& c : sender) {
    if (c == '.') c = '_';
  }
  std::string token = "pellistan" + base::Hex(base::RandomBytes(8));
  std::string handle = "/org/freedesktop/portal/desktop/request/" + sender + "/" + token;
  auto subscribe = [&](const std::string& path) {
    return g_dbus_connection_signal_subscribe(bus, "org.freedesktop.portal.Desktop", "org.freedesktop.portal.Request",
                                              "Response", path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE, onResponse,
                                              &response, nullptr);
  };
  // Subscribed before the call, so a quick answer isn't missed.
  guint subscription = subscribe(handle);

  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  g_variant_builder_add(&options, "{sv}", "directory", g_variant_new_boolean(TRUE));
  g_variant_builder_add(&options, "{sv}", "modal", g_variant_new_boolean(TRUE));
  char parent[32] = "";
  if (owner) std::snprintf(parent, sizeof parent, "x11:%lx", static_cast<unsigned long>(owner));
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.portal.Desktop",
                                                "/org/freedesktop/portal/desktop", "org.freedesktop.portal.FileChooser",
                                                "OpenFile", g_variant_new("(ssa{sv})", parent, title.c_str(), &options),
                                                G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);

  base::Result<std::string> answer = base::Fail("the folder box didn't open");
  if (!reply) {
    answer = base::Fail(std::string("the folder box isn't available: ") + (error ? error->message : "no answer"));
    g_clear_error(&error);
  } else {
    const gchar* path = nullptr;
    g_variant_get(reply, "(&o)", &path);
    if (path && handle != path) {  // a portal older than handle tokens names its own request
      g_dbus_connection_signal_unsubscribe(bus, subscription);
      subscription = subscribe(path);
    }
    g_variant_unref(reply);
    if (!response.got) g_main_loop_run(response.loop);
    if (response.code == 1) {
      answer = base::Fail(kNoFolderChosen);
    } else if (response.code == 0) {
      gchar* file =
          response.uri.starts_with("file://") ? g_filename_from_uri(response.uri.c_str(), nullptr, nullptr) : nullptr;
      if (file) {
        answer = std::string(file);
        g_free(file);
      } else {
        answer = base::Fail("that place isn't a folder on this computer");
      }
    }
  }
  g_dbus_connection_signal_unsubscribe(bus, subscription);
  g_main_loop_unref(response.loop);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  g_object_unref(bus);
  return answer;
}

// The one-slot answer of a dialog thread, which may outlive its caller.
struct dialogSlot {
  std::mutex mu;  // guards the two below
  std::condition_variable cv;
  bool ready = false;
  base::Result<std::string> result;
};

}  // namespace

base::Result<std::string> pickFolderNative(const base::Context& ctx, const std::string& title) {
  auto slot = std::make_shared<dialogSlot>();
  std::thread([slot, title, owner = windowHandle()] {
    auto r = portalDialog(title, owner);
    std::lock_guard lock(slot->mu);
    slot->result = std::move(r);
    slot->ready = true;
    slot->cv.notify_all();
  }).detach();
  std::unique_lock lock(slot->mu);
  if (waitUnlessEnded(ctx, lock, slot->cv, [&] { return slot->ready; })) return slot->result;
  // The box stays open until the user closes it; its answer is dropped.
  if (auto e = ctx.Err(); !e) return base::Fail(e.error());
  return base::Fail(base::kDeadline);
}

base::Result<std::string> pickFolderZenity(const base::Context& ctx, const Runner& run) {
  command c{"zenity",
            {"--file-selection", "--directory",
             "--title=Choose the folder Pellistan backs up to (another drive, a USB drive, or your Google Drive)"}};
  auto r = run(ctx, c, 15min);
  if (!r.err) return base::Fail(r.err.error());
  // zenity answers 0 with the folder, 1 when the box was closed (or never
  // came up); anything else is its own failure.
  if (r.exit_code != 0 && r.exit_code != 1)
    return base::Fail("zenity failed with exit status " + std::to_string(r.exit_code));
  std::string out = r.exit_code == 0 ? r.out : "";
  if (out.ends_with('\n')) out.pop_back();
  if (out.ends_with('\r')) out.pop_back();
  if (!out.empty()) return out;
  // A box closed this soon was never seen by the user.
  if (r.elapsed >= 1500ms) return base::Fail(kNoFolderChosen);
  return base::Fail("the folder box didn't open on this computer");
}

base::Result<std::string> pickFolderWith(const base::Context& ctx, const NativePicker& native, const Runner& run) {
  auto r = native(ctx, std::string(kPickTitle));
  if (r) return r;
  if (r.error().Is(kNoFolderChosen) || r.error().Is(base::kCancelled) || r.error().Is(base::kDeadline)) return r;
  return pickFolderZenity(ctx, run);
}

base::Result<std::string> PickFolder(const base::Context& ctx) {
  return pickFolderWith(ctx, pickFolderNative, runCapture);
}

}  // namespace pel::desktop
