// quorvinta-helper: the off-screen page host. The main program starts it with its end of a
// socket pair as fd 3; run any other way it has nothing to do and ends at once with 0.
#include <gst/gst.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "page_host.hpp"
#include "platform/gst/debug_log.hpp"
#include "platform/log/log.hpp"
#include "shared_lib/browser/protocol.hpp"

namespace {

// Our web extension lies beside this executable.
std::string sound_module() {
  gchar* self = g_file_read_link("/proc/self/exe", nullptr);
  gchar* dir = self ? g_path_get_dirname(self) : g_strdup(".");
  gchar* path = g_build_filename(dir, QUORVINTA_PAGE_SOUND_MODULE, nullptr);
  std::string out(path);
  g_free(path);
  g_free(dir);
  g_free(self);
  return out;
}

bool channel_present() {
  struct stat st {};
  return fstat(shared_lib::browser::protocol::kChannelFd, &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

int main(int argc, char** argv) {
  if (!channel_present()) return 0;
  const char* filter = std::getenv("QUORVINTA_LOG");
  platform::log::set_filter(filter && *filter ? filter : "info");
  gst_init(&argc, &argv);
  // Its messages go through its log, as the program's own do; warnings and worse pass.
  platform::gst::route_debug_log();
  gst_debug_set_default_threshold(GST_LEVEL_WARNING);
  int code = 1;
  {
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    quorvinta_helper::PageHost host(loop, shared_lib::browser::protocol::kChannelFd,
                                    shared_lib::browser::protocol::assets_dir(QUORVINTA_INSTALL_PREFIX),
                                    QUORVINTA_WPE_PLUGIN, QUORVINTA_WPE_EXTENSION_DIR, sound_module());
    if (host.start()) {
      g_main_loop_run(loop);
      code = host.exit_code();
    }
    g_main_loop_unref(loop);
  }
  platform::log::get("quorvinta_helper").info("Page host exiting with {}", code);
  return code;
}
