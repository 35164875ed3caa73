#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/window_host.h"
#include "desktop/desktop.h"
#include "desktop/gui_plugin.h"
#include "util/fs.h"

namespace app {
namespace {

gboolean noContextMenu(WebKitWebView *, WebKitContextMenu *, GdkEvent *, WebKitHitTestResult *,
                       gpointer) {
  return TRUE; // handled: nothing is shown
}

void focusView(GObject *window, GParamSpec *, gpointer view) {
  if (gtk_window_is_active(GTK_WINDOW(window))) {
    gtk_widget_grab_focus(GTK_WIDGET(view));
  }
}

GdkPixbuf *pixbufFromPng(const std::string &png) {
  if (png.empty()) {
    return nullptr;
  }
  GdkPixbufLoader *loader = gdk_pixbuf_loader_new();
  GdkPixbuf *pixbuf = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar *>(png.data()), png.size(),
                              nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pixbuf != nullptr) {
      g_object_ref(pixbuf);
    }
  }
  g_object_unref(loader);
  return pixbuf;
}

// WebKit's own limit is a share of the machine's memory, so the web process kept whatever a
// burst (a search with covers, a long task list) left behind. Against 100 MB, looked at every
// ten seconds, it gives back what it can rebuild (garbage, caches, decoded pictures) once past
// half of it, and harder past 80 %.
WebKitMemoryPressureSettings *leanWebProcess() {
  WebKitMemoryPressureSettings *pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(pressure, 100); // MB
  // Strict first: WebKit refuses a conservative threshold that is not below the strict one
  // it has at that moment (its own default is lower than ours).
  webkit_memory_pressure_settings_set_strict_threshold(pressure, 0.8);
  webkit_memory_pressure_settings_set_conservative_threshold(pressure, 0.5);
  webkit_memory_pressure_settings_set_poll_interval(pressure, 10); // seconds
  return pressure;
}

// A GTK 3 window holding one WebKitGTK view.
class GtkWindowHost final : public WindowHost {
public:
  bool create(const WindowOptions &options) override {
    if (!desktop::haveDisplay() || !gtk_init_check(nullptr, nullptr)) {
      return false;
    }
    desktop::guiRunsOnMainThread();

    // Web data (storage of the page, the script host's settings) lives per program.
    const std::string exe = util::executablePath();
    const std::string program = exe.empty() ? "yorvi-downloader" : util::baseName(exe);
    const std::string base = util::joinPath(g_get_user_data_dir(), program);
    WebKitWebsiteDataManager *data =
        webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                        util::joinPath(base, "cache").c_str(), nullptr);
    WebKitMemoryPressureSettings *pressure = leanWebProcess();
    auto *context =
        WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                        "memory-pressure-settings", pressure, nullptr));
    webkit_memory_pressure_settings_free(pressure);
    g_object_unref(data);
    view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
    g_object_unref(context);
    WebKitSettings *settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    // Drawn by the processor: a GL context (on most machines Mesa's, often its software
    // rasteriser) costs the web process more than a hundred megabytes, for a page of
    // tables and buttons that needs none of it.
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    g_signal_connect(view_, "context-menu", G_CALLBACK(noContextMenu), nullptr);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), options.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), options.width, options.height);
    gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    if (GdkPixbuf *icon = pixbufFromPng(options.iconPng)) {
      gtk_window_set_icon(GTK_WINDOW(window_), icon);
      g_object_unref(icon);
    }
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "notify::is-active", G_CALLBACK(focusView), view_);
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget *, gpointer self) {
                       static_cast<GtkWindowHost *>(self)->window_ = nullptr;
                       gtk_main_quit();
                     }),
                     this);
    gtk_widget_show_all(window_);
    gtk_window_present(GTK_WINDOW(window_));
    gtk_widget_grab_focus(GTK_WIDGET(view_));
    return true;
  }

  void setSize(int width, int height) override {
    if (window_ != nullptr) {
      gtk_window_set_resizable(GTK_WINDOW(window_), TRUE);
      gtk_window_resize(GTK_WINDOW(window_), width, height); // the client area
    }
  }

  void navigate(const std::string &url) override {
    if (view_ != nullptr) {
      webkit_web_view_load_uri(view_, url.c_str());
    }
  }

  void run() override {
    if (window_ != nullptr) {
      gtk_main();
    }
  }

  void destroy() override {
    if (window_ != nullptr) {
      gtk_widget_destroy(window_);
      window_ = nullptr;
    }
  }

private:
  GtkWidget *window_ = nullptr;
  WebKitWebView *view_ = nullptr;
};

} // namespace
} // namespace app

YORVI_PLUGIN_EXPORT app::WindowHost *yorvi_gui_window_host_v1() {
  return new app::GtkWindowHost();
}
