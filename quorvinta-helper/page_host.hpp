// The page host of `quorvinta-helper`: one wpesrc pipeline per page of the main program, its
// picture out through `gdppay ! shmsink` and, when asked for, its sound mixed to F32LE 48 kHz
// stereo through a second shmsink. The main program talks to it over the channel on fd 3.
//
// Pages reach public addresses only when the greeting says so: the main program keeps each page
// of another client in a helper of its own.
//
// Thread-safety: everything runs on the helper's GLib main loop except the filtering proxy (on
// a thread of its own), the web views' navigation policy, set-up and load reports (on WPE's
// own thread; they read the page's fixed fields, set its web context under the page's mutex,
// and the load reports post themselves to the main loop) and the pad probes and pad-added
// handlers (on streaming threads; they touch only their elements, and the first-frame probe
// posts itself to the main loop).
#pragma once

#include <gst/gst.h>
#include <glib.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/json/value.hpp"
#include "shared_lib/browser/protocol.hpp"
#include "shared_lib/browser/public_proxy.hpp"

typedef struct _WebKitWebView WebKitWebView;

namespace quorvinta_helper {

class PageHost {
 public:
  // `assets_dir`: where file: pages may come from unless the greeting names another directory.
  // `plugin_file`, `extension_dir`: the packaged wpesrc plugin and the directory of its web
  // extension. `sound_module`: our web extension, the page sound sink.
  PageHost(GMainLoop* loop, int channel_fd, std::string assets_dir, std::string plugin_file,
           std::string extension_dir, std::string sound_module);
  ~PageHost();
  PageHost(const PageHost&) = delete;
  PageHost& operator=(const PageHost&) = delete;

  // Watches the channel; false when it cannot.
  bool start();
  // Non-zero when the connection was dropped over a fault, 0 after the peer closed it.
  int exit_code() const { return exit_code_; }

  struct Page;
  // A page's document began loading or finished: called on WPE's thread, handled on the main
  // loop.
  static void on_load(WebKitWebView* view, int event, gpointer page);
  // On the main loop: a load began or finished, or the page's first frame came out.
  void page_event(std::uint32_t id, const Page* page, int event);

 private:
  static gboolean on_readable(gint fd, GIOCondition condition, gpointer self);
  static gboolean on_bus(GstBus* bus, GstMessage* message, gpointer page);
  void run_script(Page& page, const std::string& script);
  void watch_first_frame(Page& page);

  void handle(const platform::json::Value& message);
  void hello(const platform::json::Value& message);
  void open(const platform::json::Value& message);
  void load(const platform::json::Value& message);
  void resize(const platform::json::Value& message);
  void run_js(const platform::json::Value& message);
  void close(const platform::json::Value& message);
  void lose(std::uint32_t page, const std::string& reason);
  void erase(std::uint32_t page);
  void send(const platform::json::Value& message);
  void stop(int code);
  bool load_plugin();

  GMainLoop* loop_;
  int fd_;
  std::string assets_dir_;
  std::string plugin_file_;
  std::string extension_dir_;
  std::string sound_module_;
  std::string runtime_dir_;
  guint watch_ = 0;
  shared_lib::browser::protocol::FrameReader reader_;
  int exit_code_ = 0;
  bool stopped_ = false;
  std::map<std::uint32_t, std::unique_ptr<Page>> pages_;
  // The one page whose sound goes out: the wpesrc plugin cannot tell two pages' sound apart.
  std::optional<std::uint32_t> sound_page_;
  // When the greeting asks that pages reach public addresses only: every page's connections go
  // through this proxy (the plugin's pages share one web context, so it holds for all of them,
  // and its caps are theirs together; the main program opens one page in such a helper).
  std::unique_ptr<shared_lib::browser::PublicProxy> proxy_;
};

}  // namespace quorvinta_helper
