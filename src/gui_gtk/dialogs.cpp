/*
 * Lets the user pick a folder and shows a saved file in the desktop's file manager. A pick goes to
 * whichever thread runs GTK, started here on first need, and the caller blocks on a future until
 * the chooser closes; where GTK cannot run, the desktop portal is asked over D-Bus instead.
 * Showing an item runs on a detached thread and falls back to opening the containing folder. If
 * the window's main loop is to run GTK, guiRunsOnMainThread has to be called before the first
 * pick, since the first choice of thread stands.
 */
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "desktop/desktop.h"
#include "desktop/gui_plugin.h"
#include "os/thread_name.h"
#include "util/fs.h"

namespace desktop {
namespace {

// Who runs GTK: nobody yet, the window's main loop, or a thread of our own.
enum class GuiState { None, MainThread, OwnThread, Unavailable };
// Guards guiState and stays held while GTK starts, so two simultaneous picks cannot start two GTK
// threads.
std::mutex guiMu;
// Changes only while it is None, so a failed GTK start is remembered as Unavailable and not tried
// again.
GuiState guiState = GuiState::None;

// True when GTK runs somewhere and takes work through the default main context.
bool ensureGui() {
  std::lock_guard lock(guiMu);
  if (guiState == GuiState::None) {
    if (!haveDisplay()) {
      return false; // perhaps a display appears later: try again then
    }
    // Shared with the thread, because the thread may still be inside set_value when this function
    // has already returned.
    auto started = std::make_shared<std::promise<bool>>();
    auto ready = started->get_future();
    std::thread([started] {
      os::nameThisThread("gtk-dialogs");
      if (!gtk_init_check(nullptr, nullptr)) {
        started->set_value(false);
        return;
      }
      started->set_value(true);
      GMainLoop *loop = g_main_loop_new(nullptr, FALSE);
      g_main_loop_run(loop); // for the rest of the process
    }).detach();
    // Waits for the outcome of gtk_init_check only; the loop then runs on in the thread that
    // initialised GTK.
    guiState = ready.get() ? GuiState::OwnThread : GuiState::Unavailable;
  }
  return guiState == GuiState::MainThread || guiState == GuiState::OwnThread;
}

// Made by gtkPickFolder and freed by onChooserResponse, which owns it once the dialog is up.
struct PickRequest {
  std::string title;
  std::promise<std::string> result;
};

// Any response other than accept, including closing the window, answers with an empty path. The
// future keeps the shared result alive, so the request can be deleted as soon as the value is set.
void onChooserResponse(GtkDialog *dialog, gint response, gpointer data) {
  auto *req = static_cast<PickRequest *>(data);
  std::string path;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar *name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)); name != nullptr) {
      path = name; // file-system bytes, unchanged
      g_free(name);
    }
  }
  gtk_widget_destroy(GTK_WIDGET(dialog));
  req->result.set_value(path);
  delete req;
}

// Runs on the GTK thread: shows the chooser and answers when it closes.
gboolean showChooser(gpointer data) {
  auto *req = static_cast<PickRequest *>(data);
  GtkWidget *dialog = gtk_file_chooser_dialog_new(
      req->title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "取消",
      GTK_RESPONSE_CANCEL, "选择", GTK_RESPONSE_ACCEPT, nullptr);
  // Keeps the choice to local folders, which have a file name to return.
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  g_signal_connect(dialog, "response", G_CALLBACK(onChooserResponse), req);
  gtk_widget_show_all(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
  return G_SOURCE_REMOVE;
}

// Lives on the stack of pickThroughPortal, which must unsubscribe before it returns. The initial
// response is non-zero, so it counts as no choice until the portal reports 0.
struct PortalWait {
  GMainLoop *loop = nullptr;
  guint32 response = 2;
  std::string uri;
};

void onPortalResponse(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *,
                      GVariant *params, gpointer data) {
  auto *w = static_cast<PortalWait *>(data);
  GVariant *results = nullptr;
  g_variant_get(params, "(u@a{sv})", &w->response, &results);
  const gchar **uris = nullptr;
  if (results != nullptr && g_variant_lookup(results, "uris", "^a&s", &uris) && uris != nullptr &&
      uris[0] != nullptr) {
    w->uri = uris[0];
  }
  // The "^a&s" format borrows the strings from results, so only the array is freed, and uri is
  // copied before results is released.
  g_free(uris);
  if (results != nullptr) {
    g_variant_unref(results);
  }
  g_main_loop_quit(w->loop);
}

// Takes ownership of the error and frees it; the message is copied first.
std::string gerrorText(GError *error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) {
    g_error_free(error);
  }
  return text;
}

// The desktop portal's chooser, for sessions without a display of ours (a sandbox, a
// remote service). Blocks on a main context of this thread until the portal answers.
util::Result<std::string> pickThroughPortal(const std::string &title) {
  GError *error = nullptr;
  GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    return util::fail("no session bus: " + gerrorText(error));
  }
  static std::atomic<unsigned> counter{0};
  // The process id and the counter keep tokens apart between processes and between simultaneous
  // picks in one process.
  const std::string token = "yorvi" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
  std::string sender = g_dbus_connection_get_unique_name(bus) + 1; // without the ':'
  for (char &c : sender) {
    if (c == '.') {
      c = '_';
    }
  }
  // The request's path is worked out beforehand so the answer can be subscribed to before the call
  // is made. With sender ":1.42" and token "yorvi700_1" it ends in "/1_42/yorvi700_1".
  const std::string handle = "/org/freedesktop/portal/desktop/request/" + sender + "/" + token;

  GMainContext *ctx = g_main_context_new();
  // Signal callbacks go to the context that is the thread's default at subscription, so this must
  // precede the subscribe call.
  g_main_context_push_thread_default(ctx);
  PortalWait wait;
  wait.loop = g_main_loop_new(ctx, FALSE);
  const guint sub = g_dbus_connection_signal_subscribe(
      bus, "org.freedesktop.portal.Desktop", "org.freedesktop.portal.Request", "Response",
      handle.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NO_MATCH_RULE, onPortalResponse, &wait, nullptr);
  // Subscribing without a match rule needs one added by hand.
  const std::string rule =
      "type='signal',interface='org.freedesktop.portal.Request',path='" + handle + "'";
  g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "AddMatch",
      g_variant_new("(s)", rule.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);

  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  g_variant_builder_add(&options, "{sv}", "directory", g_variant_new_boolean(TRUE));
  g_variant_builder_add(&options, "{sv}", "modal", g_variant_new_boolean(FALSE));
  // The ten seconds cover only the portal's acceptance of the request; the user's choice comes
  // later as the Response signal.
  GVariant *reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
      "org.freedesktop.portal.FileChooser", "OpenFile",
      g_variant_new("(ssa{sv})", "", title.c_str(), &options), G_VARIANT_TYPE("(o)"),
      G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  util::Result<std::string> out;
  if (reply == nullptr) {
    out = util::fail("no desktop portal: " + gerrorText(error));
  } else {
    g_variant_unref(reply);
    // A Response that arrived before this point is not lost: its callback waits on ctx, which is
    // first run here.
    g_main_loop_run(wait.loop); // the dialog has no time limit
    if (wait.response == 0 && !wait.uri.empty()) {
      gchar *path = g_filename_from_uri(wait.uri.c_str(), nullptr, nullptr);
      out = std::string(path != nullptr ? path : "");
      g_free(path);
    } else {
      out = std::string(); // cancelled
    }
  }
  // Ends the subscription while wait and its loop still exist, as the callback uses both.
  g_dbus_connection_signal_unsubscribe(bus, sub);
  g_main_loop_unref(wait.loop);
  g_main_context_pop_thread_default(ctx);
  g_main_context_unref(ctx);
  g_object_unref(bus);
  return out;
}

// Returns an empty path when the user cancels and an error only from the portal route. Must not be
// called on the thread running GTK: it would block the loop that has to close the dialog.
util::Result<std::string> gtkPickFolder(const std::string &title) {
  if (!ensureGui()) {
    return pickThroughPortal(title);
  }
  auto *req = new PickRequest{title, {}};
  auto answer = req->result.get_future();
  // Hands the request to the GTK thread; the dialog answers through the promise.
  g_main_context_invoke(nullptr, showChooser, req);
  return answer.get();
}

// Returns at once and reports nothing. The path is copied into the thread, which outlives the
// call.
void gtkShowItem(const std::string &absolutePath) {
  std::thread([absolutePath] {
    os::nameThisThread("show-item");
    GError *error = nullptr;
    bool shown = false;
    if (GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error)) {
      const std::string uri = fileURI(absolutePath);
      const gchar *items[] = {uri.c_str(), nullptr};
      GVariant *reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
          "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", items, ""), nullptr,
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
      if (reply != nullptr) {
        shown = true;
        g_variant_unref(reply);
      }
      g_object_unref(bus);
    }
    if (error != nullptr) {
      g_error_free(error);
    }
    // Covers a missing session bus as well as a file manager that refuses or does not reply within
    // five seconds.
    if (!shown) {
      openWithDefault(fileURI(util::dirName(absolutePath)));
    }
  }).detach();
}

} // namespace

// Has no effect once a dialog thread was started or GTK failed to start.
void guiRunsOnMainThread() {
  std::lock_guard lock(guiMu);
  if (guiState == GuiState::None) {
    guiState = GuiState::MainThread;
  }
}

} // namespace desktop

YORVI_PLUGIN_EXPORT const desktop::DialogFunctions yorvi_gui_dialogs_v1{desktop::gtkPickFolder,
                                                                        desktop::gtkShowItem};
