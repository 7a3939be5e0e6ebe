/*
 * Hosts web pages off screen and passes their frames and sound to the main program through shared
 * memory sockets. Framed JSON messages arrive on one channel, are read by a watch on the main loop
 * and dispatched by type; a greeting must come first, since it sets the runtime directory and
 * loads the page plugin. Each open page owns a GStreamer pipeline around a web view, and is
 * dropped on close or on a pipeline error. WebKit and streaming threads do not touch the page
 * table: they post notes to the main loop, which looks the page up again.
 */
#include "page_host.hpp"

#include <errno.h>
#include <fcntl.h>
#include <gst/audio/audio.h>
#include <glib-unix.h>
#include <glib/gstdio.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wpe/webkit.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/log/log.hpp"
#include "shared_lib/browser/protocol.hpp"
#include "zeroed_new.hpp"

namespace quorvinta_helper {

namespace json = platform::json;
namespace protocol = shared_lib::browser::protocol;

namespace {

constexpr std::string_view kLogTarget = "quorvinta_helper::page_host";
constexpr const char* kSoundMessage = "quorvinta.sound";
// Scripts kept for a page that is still loading.
constexpr std::size_t kMaxWaitingScripts = 16;

spdlog::logger& logger() { return platform::log::get(kLogTarget); }

// Three frames of the page's size and room for the GDP headers.
guint video_area(std::uint32_t width, std::uint32_t height) {
  // At 1280x720 three frames of four bytes a pixel take 11059200 bytes, and with the 65536 for
  // headers the area is 11124736.
  return static_cast<guint>(3u * width * height * 4u + (64u << 10));
}

GstCaps* video_caps(std::uint32_t width, std::uint32_t height, std::uint32_t rate) {
  // BGRA is four bytes a pixel, the figure video_area counts with; another format here would need
  // another area.
  return gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "BGRA", "width", G_TYPE_INT,
                             static_cast<int>(width), "height", G_TYPE_INT, static_cast<int>(height),
                             "framerate", GST_TYPE_FRACTION, static_cast<int>(rate), 1, nullptr);
}

// WebKit counts the samples of its audio buffers in bytes: the meta would mislead every
// element after it.
GstPadProbeReturn strip_audio_meta(GstPad*, GstPadProbeInfo* info, gpointer) {
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (buffer == nullptr || gst_buffer_get_audio_meta(buffer) == nullptr) return GST_PAD_PROBE_OK;
  // Metadata can be removed only from a writable buffer. This call may give back a copy and takes
  // over the old reference, so the probe's data has to be set to the result further down;
  // otherwise the pad would go on with a buffer that is no longer its own.
  buffer = gst_buffer_make_writable(buffer);
  while (GstAudioMeta* meta = gst_buffer_get_audio_meta(buffer)) {
    if (!gst_buffer_remove_meta(buffer, &meta->meta)) break;
  }
  GST_PAD_PROBE_INFO_DATA(info) = buffer;
  return GST_PAD_PROBE_OK;
}

}  // namespace

// One open page and what it owns. Its address is given to GStreamer and WebKit callbacks as their
// data, so the object must stay in place while its pipeline lives; the table therefore holds it by
// pointer.
struct PageHost::Page {
  PageHost* host = nullptr;
  std::uint32_t id = 0;
  // Whether this page's web process may send sound (see page_sound_extension.cpp).
  bool sound = false;
  GstElement* pipeline = nullptr;
  GstElement* source = nullptr;
  // Borrowed: the source bin keeps this element alive.
  GstElement* view_source = nullptr;  // the inner wpevideosrc
  GstElement* caps = nullptr;
  GstElement* video_sink = nullptr;
  GstElement* mixer = nullptr;  // null when the page sends no sound
  guint bus_watch = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t rate = 60;
  // The size last set for the video sink's shared memory. A resize raises it but does not lower
  // it.
  guint area = 0;
  std::string assets_dir;
  // The filtering proxy every connection of the page goes through; empty: direct.
  std::string proxy_uri;
  // Scripts run only in a loaded document of a started source: one run while the page is
  // still loading is lost with the document it ran in, and wpesrc drops one that comes before
  // its start has finished (that start waits for the first load, so its first frame tells).
  // They wait, in order, until both hold.
  bool started = false;
  bool loaded = false;
  std::vector<std::string> waiting_scripts;

  // Set on WPE's thread when the view is made.
  std::mutex context_mutex;
  // A reference of the page's own, taken when the view is configured, so that the handlers can
  // still be blocked on it when the view is already gone.
  WebKitWebContext* context = nullptr;
  bool plugin_messages_released = false;

  void release_plugin_messages();

  ~Page() {
    // The order matters. The bus watch goes first, as its callback holds this page; the id is
    // already 0 when that very callback is destroying the page. The sound handlers are blocked
    // while the source still exists to identify them. The pipeline is brought to NULL before its
    // last reference goes, as GStreamer requires, which also stops its streaming threads.
    if (bus_watch != 0) g_source_remove(bus_watch);
    // The plugin's handler of this page's sound messages must not outlive its element.
    release_plugin_messages();
    {
      std::lock_guard lock(context_mutex);
      if (context != nullptr) g_object_unref(context);
      context = nullptr;
    }
    if (pipeline != nullptr) {
      gst_element_set_state(pipeline, GST_STATE_NULL);
      gst_object_unref(pipeline);
    }
  }
};

// The wpesrc plugin hears the sound messages of all its pages on their one web context and
// gives them to the first page whose handler is there; a page that may not send sound, or is
// going away, blocks its handler, so the sound reaches the page that owns it and no message
// reaches an element that is gone.
void PageHost::Page::release_plugin_messages() {
  // Called from the view's callbacks as well as from the destructor on the main loop, so the
  // context and the flag are read under the lock. Callers must not hold it already: the mutex is
  // not recursive.
  std::lock_guard lock(context_mutex);
  if (context == nullptr || plugin_messages_released) return;
  const guint signal = g_signal_lookup("user-message-received", G_OBJECT_TYPE(context));
  if (signal == 0) return;
  // The plugin's callback function is not known here, but its data pointer is, so handlers are
  // matched by signal and data. Either of the two elements may be that data.
  for (gpointer data : {static_cast<gpointer>(source), static_cast<gpointer>(view_source)}) {
    if (data == nullptr) continue;
    // Blocked, not disconnected: the plugin disconnects its handler itself.
    g_signal_handlers_block_matched(context, static_cast<GSignalMatchType>(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_DATA),
                                    signal, 0, nullptr, nullptr, data);
  }
  plugin_messages_released = true;
}

namespace {

// Navigation, new windows and downloads: only allowed URLs load in the main frame and in
// frames; nothing opens windows; responses the view cannot show are not downloaded.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                       gpointer data) {
  const auto* page = static_cast<const PageHost::Page*>(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      // FALSE leaves the decision to WebKit, which goes on with the load; TRUE means it has been
      // made here. A request without a URI is refused like a forbidden one.
      if (uri != nullptr && protocol::is_allowed_url(uri, page->assets_dir)) return FALSE;
      logger().warn("Page {}: navigation refused: {}", page->id, platform::log::redact_url(uri ? uri : ""));
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
      if (!webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
    default:
      return FALSE;
  }
}

// Tells the page's web process whether its sound may go out; again on each navigation, which
// may move the page to a new web process.
void send_sound_permission(WebKitWebView* view, bool sound) {
  webkit_web_view_send_message_to_page(view, webkit_user_message_new(kSoundMessage, g_variant_new_boolean(sound)),
                                       nullptr, nullptr, nullptr);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* page = static_cast<PageHost::Page*>(data);
  if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_COMMITTED) send_sound_permission(view, page->sound);
  if (!page->sound) page->release_plugin_messages();
}

constexpr const char* kProxiedKey = "quorvinta-proxied";

// Sends every connection of the context's pages through `uri`: page loads, sub-resources,
// fetch, XHR, websockets and media. Done once per context, before its first page loads.
void use_proxy(WebKitWebContext* context, const std::string& uri) {
  // The mark sits on the context and not on the page, because pages share a context: a second page
  // finds it and leaves the settings alone, and it stays when the first page closes.
  if (g_object_get_data(G_OBJECT(context), kProxiedKey) != nullptr) return;
  WebKitNetworkProxySettings* proxy = webkit_network_proxy_settings_new(uri.c_str(), nullptr);
  webkit_website_data_manager_set_network_proxy_settings(webkit_web_context_get_website_data_manager(context),
                                                         WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
  webkit_network_proxy_settings_free(proxy);
  g_object_set_data(G_OBJECT(context), kProxiedKey, GINT_TO_POINTER(1));
}

// Runs when the inner video source has made its view and before the page loads, so the proxy and
// the settings hold from the first request on. The view gets two load-changed handlers: one renews
// the sound permission, the other reports loading to the main loop.
void configure_web_view(GstElement*, GObject* view_object, gpointer data) {
  auto* view = WEBKIT_WEB_VIEW(view_object);
  auto* page = static_cast<PageHost::Page*>(data);
  {
    std::lock_guard lock(page->context_mutex);
    if (page->context == nullptr) page->context = WEBKIT_WEB_CONTEXT(g_object_ref(webkit_web_view_get_context(view)));
  }
  if (!page->proxy_uri.empty()) use_proxy(webkit_web_view_get_context(view), page->proxy_uri);
  if (!page->sound) page->release_plugin_messages();
  send_sound_permission(view, page->sound);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), data);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // Peer connections would not pass the proxy.
  if (!page->proxy_uri.empty()) webkit_settings_set_enable_webrtc(settings, FALSE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), data);
  g_signal_connect(view, "load-changed", G_CALLBACK(PageHost::on_load), data);
}

// Each sound pad of the page joins the mixer, or a sink that drops it when the page is silent.
void on_pad_added(GstElement*, GstPad* pad, gpointer data) {
  // The source adds its pads while it runs, one for each sound stream. Silent pages need a sink
  // too: data pushed into an unlinked pad is an error that can stop the stream.
  auto* page = static_cast<PageHost::Page*>(data);
  gchar* name = gst_pad_get_name(pad);
  const bool audio = g_str_has_prefix(name, "audio_");
  g_free(name);
  if (!audio) return;
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, strip_audio_meta, nullptr, nullptr);
  GstPad* target = nullptr;
  if (page->mixer != nullptr) {
    // The mixer hands out a new input for each request, so several streams of one page are mixed
    // together.
    target = gst_element_request_pad_simple(page->mixer, "sink_%u");
  } else {
    GstElement* drop = gst_element_factory_make("fakesink", nullptr);
    // Without sync the buffers are dropped at once and not at their play time; without async the
    // new sink does not make the pipeline wait for a first buffer.
    g_object_set(drop, "sync", FALSE, "async", FALSE, nullptr);
    gst_bin_add(GST_BIN(page->pipeline), drop);
    // An element added to a running pipeline stays in its own state until told otherwise, and
    // would not accept data.
    gst_element_sync_state_with_parent(drop);
    target = gst_element_get_static_pad(drop, "sink");
  }
  if (target == nullptr || gst_pad_link(pad, target) != GST_PAD_LINK_OK) {
    logger().warn("Page {}: a sound pad could not be linked", page->id);
  }
  if (target != nullptr) gst_object_unref(target);
}

GstElement* make(const char* factory) { return gst_element_factory_make(factory, nullptr); }

}  // namespace

PageHost::PageHost(GMainLoop* loop, int channel_fd, std::string assets_dir, std::string plugin_file,
                   std::string extension_dir, std::string sound_module)
    : loop_(loop),
      fd_(channel_fd),
      assets_dir_(std::move(assets_dir)),
      plugin_file_(std::move(plugin_file)),
      extension_dir_(std::move(extension_dir)),
      sound_module_(std::move(sound_module)) {}

PageHost::~PageHost() {
  // Pages go first, while the proxy they connect through still runs. The plugin directory is
  // removed last, and an error there is ignored; the runtime directory itself belongs to the main
  // program and stays.
  pages_.clear();
  proxy_.reset();
  if (watch_ != 0) g_source_remove(watch_);
  if (!runtime_dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(runtime_dir_) / "helper-plugins", ec);
  }
}

bool PageHost::start() {
  // The reader below reads until the socket is empty, so the socket must not block: on a blocking
  // one the last read would hold up the main loop.
  const int flags = fcntl(fd_, F_GETFL);
  if (flags < 0 || fcntl(fd_, F_SETFL, flags | O_NONBLOCK) < 0) return false;
  // The engine's own processes must not hold the channel open after this process is gone.
  fcntl(fd_, F_SETFD, FD_CLOEXEC);
  watch_ = g_unix_fd_add(fd_, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_readable, this);
  return watch_ != 0;
}

void PageHost::stop(int code) {
  // The first call decides the exit code. If a failed write has set 1, a channel closed afterwards
  // does not turn it into 0. Quitting only asks the loop to end, so the callers still have to
  // return by themselves.
  if (stopped_) return;
  stopped_ = true;
  exit_code_ = code;
  g_main_loop_quit(loop_);
}

// Works in two steps: it first empties the socket into the reader, then handles the complete
// frames. Wherever it returns G_SOURCE_REMOVE it clears the watch id before, because GLib then
// destroys the source and the destructor must not remove it a second time.
gboolean PageHost::on_readable(gint fd, GIOCondition, gpointer data) {
  auto* self = static_cast<PageHost*>(data);
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      self->reader_.feed(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) {
      logger().info("The main program closed the channel");
      self->stop(0);
      self->watch_ = 0;
      return G_SOURCE_REMOVE;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    logger().error("Reading the channel failed: {}", g_strerror(errno));
    self->stop(1);
    self->watch_ = 0;
    return G_SOURCE_REMOVE;
  }
  // One read can bring several frames or a part of one. The loop takes them until the reader wants
  // more, and a partial frame stays there for the next call.
  for (;;) {
    json::Value message;
    std::string error;
    const auto status = self->reader_.next(message, error);
    if (status == protocol::FrameReader::Status::NeedMore) break;
    if (status == protocol::FrameReader::Status::Broken) {
      logger().error("Dropping the channel: {}", error);
      self->stop(1);
      self->watch_ = 0;
      return G_SOURCE_REMOVE;
    }
    self->handle(message);
    // A message may have stopped the host, for example through a failed reply; the frames after it
    // are then left alone.
    if (self->stopped_) {
      self->watch_ = 0;
      return G_SOURCE_REMOVE;
    }
  }
  return G_SOURCE_CONTINUE;
}

void PageHost::send(const json::Value& message) {
  const std::string frame = protocol::encode(message);
  std::size_t sent = 0;
  // A write may take just a part of the frame, so the rest is sent from where it stopped. When the
  // socket is full the main loop waits here, up to five seconds at a time, for the other side to
  // read. After that, or on another error, the host stops, since a frame cut in half would leave
  // the channel unreadable.
  while (sent < frame.size()) {
    const ssize_t n = write(fd_, frame.data() + sent, frame.size() - sent);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd_, POLLOUT, 0};
      if (poll(&p, 1, 5000) > 0) continue;
    }
    logger().error("Writing the channel failed: {}", g_strerror(errno));
    stop(1);
    return;
  }
}

void PageHost::handle(const json::Value& message) {
  const std::string type = protocol::type_of(message);
  if (type == "ping") {
    auto pong = protocol::message("pong");
    // The number is echoed when there is one, so that the sender can match the answer to its ping.
    if (auto seq = protocol::u32_field(message, "seq")) pong["seq"] = *seq;
    send(pong);
  } else if (type == "hello") {
    hello(message);
  } else if (runtime_dir_.empty()) {
    logger().error("A '{}' before the greeting", type);
    stop(1);
  } else if (type == "open") {
    open(message);
  } else if (type == "load") {
    load(message);
  } else if (type == "resize") {
    resize(message);
  } else if (type == "runJs") {
    run_js(message);
  } else if (type == "close") {
    close(message);
  } else {
    logger().warn("Unknown message type '{}'", type);
  }
}

void PageHost::hello(const json::Value& message) {
  const auto version = protocol::u32_field(message, "version");
  const auto dir = protocol::string_field(message, "runtimeDir");
  // A second greeting is refused as well, since open pages already use the first one's directory.
  if (!version || *version != protocol::kVersion || !dir || !runtime_dir_.empty()) {
    logger().error("Unexpected greeting");
    stop(1);
    return;
  }
  // The directory must be ours and private: our sockets go there.
  struct stat st {};
  // lstat does not follow a link, so a link to a directory fails the S_ISDIR check. The mask takes
  // the bits of group and others: mode 0700 gives 0 and passes, 0750 gives 0050 and is refused.
  if (dir->empty() || dir->front() != '/' || lstat(dir->c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
      st.st_uid != getuid() || (st.st_mode & 0077) != 0) {
    logger().error("The runtime directory is not a private directory of ours");
    stop(1);
    return;
  }
  // The main program says where its own pages live (its resources move with it); the
  // navigation rules stay the same.
  if (const auto assets = protocol::string_field(message, "assetsDir")) {
    if (assets->empty() || assets->front() != '/') {
      logger().error("The assets directory is not an absolute path");
      stop(1);
      return;
    }
    assets_dir_ = *assets;
  }
  if (protocol::bool_field(message, "publicOnly").value_or(false)) {
    // When the proxy cannot start, the host ends instead of loading pages directly.
    proxy_ = shared_lib::browser::PublicProxy::start();
    if (!proxy_) {
      logger().error("Pages may reach public addresses only, and the proxy for that cannot start");
      stop(1);
      return;
    }
    logger().info("Pages reach public addresses only, through the proxy at port {}", proxy_->port());
  }
  // Set before the plugin is loaded, because load_plugin builds its paths from it and the
  // destructor uses it to clean up. From here on the host counts as greeted.
  runtime_dir_ = *dir;
  if (!load_plugin()) {
    stop(1);
    return;
  }
  send(protocol::message("ready"));
}

// Debian's plugin looks for its web extension in a directory that does not exist; beside the
// plugin file is where it looks first, so it is loaded from a directory of links to both. Our
// own extension (the page sound sink) goes into that directory as a copy: a web process in
// its sandbox may not see where this program lies.
bool PageHost::load_plugin() {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(runtime_dir_) / "helper-plugins";
  const fs::path extensions = dir / "wpe-extension";
  std::error_code ec;
  // Links left from an earlier run in the same directory would make the new ones fail, as creating
  // a link does not replace an existing file.
  fs::remove_all(dir, ec);
  fs::create_directory(dir, ec);
  if (!ec) fs::create_symlink(plugin_file_, dir / fs::path(plugin_file_).filename(), ec);
  if (!ec) fs::create_directory(extensions, ec);
  for (fs::directory_iterator it(extension_dir_, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".so") fs::create_symlink(it->path(), extensions / it->path().filename(), ec);
  }
  if (!ec) fs::copy_file(sound_module_, extensions / fs::path(sound_module_).filename(), ec);
  if (ec) {
    logger().error("Could not prepare the page plugin: {}", ec.message());
    return false;
  }
  GError* error = nullptr;
  const std::string file = (dir / fs::path(plugin_file_).filename()).string();
  GstPlugin* plugin = gst_plugin_load_file(file.c_str(), &error);
  if (plugin == nullptr) {
    logger().error("Could not load the page plugin: {}", error ? error->message : "unknown");
    if (error) g_error_free(error);
    return false;
  }
  // Gives back the reference returned by the load; the plugin stays registered, so its elements
  // can be made by name later.
  gst_object_unref(plugin);
  if (!zero_allocations_of(file)) {
    logger().error("The page plugin's code was not found after loading it");
    return false;
  }
  return true;
}

void PageHost::open(const json::Value& message) {
  const auto id = protocol::u32_field(message, "page");
  const auto url = protocol::string_field(message, "url");
  const auto width = protocol::u32_field(message, "width");
  const auto height = protocol::u32_field(message, "height");
  const auto fps = protocol::u32_field(message, "fps");
  const auto audio = protocol::bool_field(message, "audio");
  if (!id) {
    logger().warn("An open without a page");
    return;
  }
  // The answer to a refused or failed open, which names the page so that the main program can tell
  // which one. An open without a number cannot be answered and is just logged.
  auto fail = [&](std::string_view text) {
    auto failed = protocol::message("failed");
    failed["page"] = *id;
    failed["message"] = json::Value(text);
    send(failed);
  };
  if (!url || !width || !height || !fps || !audio) return fail("Incomplete open");
  if (pages_.count(*id) != 0) return fail("Page already open");
  if (pages_.size() >= protocol::kMaxPages) return fail("Too many pages");
  if (!protocol::is_allowed_url(*url, assets_dir_)) return fail("URL not allowed");

  // Held locally until the pipeline runs. An early return below destroys the half-built page with
  // all it owns, and the table does not learn of it.
  auto page = std::make_unique<Page>();
  page->host = this;
  page->id = *id;
  page->width = protocol::clamp_page_axis(*width);
  page->height = protocol::clamp_page_axis(*height);
  page->rate = protocol::render_rate(*fps);
  page->area = video_area(page->width, page->height);
  page->assets_dir = assets_dir_;
  if (proxy_) page->proxy_uri = proxy_->uri();
  if (*audio && sound_page_) {
    logger().warn("Page {}: page {} already sends sound; this page's sound is dropped", *id, *sound_page_);
  }
  // One page at a time may send sound. If page 1 has it and page 2 asks too, page 2 still gets its
  // sound branch and socket, but its web process is told to send nothing.
  page->sound = *audio && !sound_page_;

  const std::string name = "page-" + std::to_string(*id);
  page->pipeline = gst_pipeline_new(name.c_str());
  // A new pipeline has a floating reference. Sinking it makes the page a real owner, to match the
  // unref in the destructor.
  gst_object_ref_sink(page->pipeline);
  page->source = make("wpesrc");
  page->caps = make("capsfilter");
  GstElement* queue = make("queue");
  GstElement* pay = make("gdppay");
  page->video_sink = make("shmsink");
  if (page->source == nullptr || page->caps == nullptr || queue == nullptr || pay == nullptr ||
      page->video_sink == nullptr) {
    // No bin owns these elements yet, so each floating reference is taken and dropped here. The
    // source is then cleared, as the destructor would otherwise use a freed pointer.
    for (GstElement* e : {page->source, page->caps, queue, pay, page->video_sink}) {
      if (e != nullptr) gst_object_unref(gst_object_ref_sink(e));
    }
    page->source = nullptr;
    return fail("Missing media elements");
  }
  // The inner video source creates the web view; it is where its settings are made.
  GstIterator* children = gst_bin_iterate_elements(GST_BIN(page->source));
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(children, &item) == GST_ITERATOR_OK) {
    auto* child = GST_ELEMENT(g_value_get_object(&item));
    GstElementFactory* factory = gst_element_get_factory(child);
    if (factory != nullptr && g_str_equal(GST_OBJECT_NAME(factory), "wpevideosrc")) {
      page->view_source = child;
      // Connected before the pipeline starts, since the view is made during the start and its
      // configuration would otherwise be missed.
      g_signal_connect(child, "configure-web-view", G_CALLBACK(configure_web_view), page.get());
    }
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(children);

  g_object_set(page->source, "location", url->c_str(), "draw-background", TRUE, nullptr);
  GstCaps* caps = video_caps(page->width, page->height, page->rate);
  g_object_set(page->caps, "caps", caps, nullptr);
  gst_caps_unref(caps);
  // Leaky mode 2 throws out the oldest buffers when the queue is full, so a slow reader loses
  // frames but does not hold up the page. Zero turns off the limits on bytes and time, leaving
  // three buffers as the one that counts.
  g_object_set(queue, "leaky", 2, "max-size-buffers", 3u, "max-size-bytes", 0u, "max-size-time", guint64{0}, nullptr);
  const std::string video_path = protocol::video_socket(runtime_dir_, *id);
  const std::string audio_path = protocol::audio_socket(runtime_dir_, *id);
  // A socket file left by an earlier page with this number would keep the new sink from binding to
  // the path.
  g_unlink(video_path.c_str());
  g_unlink(audio_path.c_str());
  // The first frames carry the stream's caps: they wait for the main program's reader once.
  g_object_set(page->video_sink, "socket-path", video_path.c_str(), "perms", 0600u, "wait-for-connection", TRUE,
               "shm-size", page->area, "sync", FALSE, "async", FALSE, nullptr);
  g_signal_connect(page->video_sink, "client-connected",
                   G_CALLBACK(+[](GstElement* sink, gint, gpointer) {
                     g_object_set(sink, "wait-for-connection", FALSE, nullptr);
                   }),
                   nullptr);
  gst_bin_add_many(GST_BIN(page->pipeline), page->source, page->caps, queue, pay, page->video_sink, nullptr);
  bool linked = gst_element_link_many(page->caps, queue, pay, page->video_sink, nullptr) &&
                gst_element_link_pads(page->source, "video", page->caps, "sink");
  if (linked && *audio) {
    page->mixer = make("audiomixer");
    GstElement* convert = make("audioconvert");
    GstElement* resample = make("audioresample");
    GstElement* audio_caps = make("capsfilter");
    GstElement* audio_sink = make("shmsink");
    if (page->mixer && convert && resample && audio_caps && audio_sink) {
      GstCaps* format = gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "F32LE", "rate", G_TYPE_INT,
                                            static_cast<int>(protocol::kAudioRate), "channels", G_TYPE_INT,
                                            static_cast<int>(protocol::kAudioChannels), "layout", G_TYPE_STRING,
                                            "interleaved", nullptr);
      g_object_set(audio_caps, "caps", format, nullptr);
      gst_caps_unref(format);
      // Unlike the video sink, this one does not wait for a reader, so sound made before one
      // connects is lost. Its shared memory is 1 MiB.
      g_object_set(audio_sink, "socket-path", audio_path.c_str(), "perms", 0600u, "wait-for-connection", FALSE,
                   "shm-size", guint{1} << 20, "sync", FALSE, "async", FALSE, nullptr);
      gst_bin_add_many(GST_BIN(page->pipeline), page->mixer, convert, resample, audio_caps, audio_sink, nullptr);
      linked = gst_element_link_many(page->mixer, convert, resample, audio_caps, audio_sink, nullptr);
    } else {
      // None of the five is in the pipeline at this point, so whichever were made are released
      // here. The mixer pointer is cleared because the release may have freed it.
      for (GstElement* e : {page->mixer, convert, resample, audio_caps, audio_sink}) {
        if (e != nullptr) gst_object_unref(gst_object_ref_sink(e));
      }
      page->mixer = nullptr;
      linked = false;
    }
  }
  if (!linked) return fail("Could not link the page pipeline");
  // Without the inner source the web view could not be sent through the proxy.
  if (page->view_source == nullptr && proxy_) return fail("The page's web view cannot be configured");
  g_signal_connect(page->source, "pad-added", G_CALLBACK(on_pad_added), page.get());

  // The probe and the bus watch are placed before the start: the first buffer or an early error
  // could otherwise pass unseen.
  watch_first_frame(*page);
  GstBus* bus = gst_element_get_bus(page->pipeline);
  page->bus_watch = gst_bus_add_watch(bus, on_bus, page.get());
  gst_object_unref(bus);
  if (gst_element_set_state(page->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    return fail("The page pipeline did not start");
  }
  logger().info("Page {} opened at {}x{} ({} fps, sound {})", *id, page->width, page->height, page->rate,
                *audio ? "on" : "off");
  // The sound slot is taken only now that the pipeline has started, so a failed open does not
  // block it for other pages.
  if (page->sound) sound_page_ = *id;
  // Moving the pointer does not move the page, so the addresses held by the callbacks stay valid.
  // Notes posted since the start wait for the main loop, which runs again after this call returns,
  // and by then the page is in the table.
  pages_.emplace(*id, std::move(page));
  auto opened = protocol::message("opened");
  opened["page"] = *id;
  send(opened);
}

gboolean PageHost::on_bus(GstBus*, GstMessage* message, gpointer data) {
  auto* page = static_cast<Page*>(data);
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
    GError* error = nullptr;
    gst_message_parse_error(message, &error, nullptr);
    const std::string reason = error ? error->message : "unknown";
    if (error) g_error_free(error);
    // Cleared first because lose destroys the page, whose destructor would remove the source that
    // is running right now. The return value removes it instead. The page must not be used after
    // the call.
    page->bus_watch = 0;
    page->host->lose(page->id, reason);  // destroys the page
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

void PageHost::lose(std::uint32_t id, const std::string& reason) {
  logger().error("Page {} failed: {}", id, reason);
  // The page is gone before the message is sent, so its number is free by the time the main
  // program hears of the loss.
  erase(id);
  auto lost = protocol::message("pageLost");
  lost["page"] = id;
  send(lost);
}

void PageHost::erase(std::uint32_t id) {
  pages_.erase(id);
  // Frees the sound for the next page that opens with audio. Pages already open in silence stay
  // so, since their permission was settled at their own open.
  if (sound_page_ == id) sound_page_.reset();
}

namespace {
// Null stands for a missing number as well as for a page that is not open. The callers ignore such
// messages, which can happen when a page is lost while a message for it is on its way.
PageHost::Page* find(std::map<std::uint32_t, std::unique_ptr<PageHost::Page>>& pages, const json::Value& message) {
  const auto id = protocol::u32_field(message, "page");
  if (!id) return nullptr;
  auto it = pages.find(*id);
  return it == pages.end() ? nullptr : it->second.get();
}
}  // namespace

void PageHost::load(const json::Value& message) {
  Page* page = find(pages_, message);
  const auto url = protocol::string_field(message, "url");
  if (page == nullptr || !url) return;
  if (!protocol::is_allowed_url(*url, assets_dir_)) {
    logger().warn("Page {}: URL refused: {}", page->id, platform::log::redact_url(*url));
    return;
  }
  // Cleared here and not first by the load event, which arrives later as a note: a script that
  // follows in the channel must wait for the new document and not run in the old one. A refused
  // URL returns earlier and leaves the current page as it is.
  page->loaded = false;
  g_object_set(page->source, "location", url->c_str(), nullptr);
}

void PageHost::resize(const json::Value& message) {
  Page* page = find(pages_, message);
  const auto width = protocol::u32_field(message, "width");
  const auto height = protocol::u32_field(message, "height");
  if (page == nullptr || !width || !height) return;
  page->width = protocol::clamp_page_axis(*width);
  page->height = protocol::clamp_page_axis(*height);
  const guint area = video_area(page->width, page->height);
  // The memory only grows. Going from 1280x720 to 640x360 keeps the larger area, and going back
  // needs no change.
  if (area > page->area) {
    page->area = area;
    g_object_set(page->video_sink, "shm-size", area, nullptr);
  }
  GstCaps* caps = video_caps(page->width, page->height, page->rate);
  // New caps on the running filter make the source negotiate again, so the page is laid out at the
  // new size without a restart. The frame rate stays as it was at the open.
  g_object_set(page->caps, "caps", caps, nullptr);
  gst_caps_unref(caps);
}

void PageHost::run_js(const json::Value& message) {
  Page* page = find(pages_, message);
  const auto script = protocol::string_field(message, "script");
  // A script over the limit is dropped without an answer, like one for an unknown page.
  if (page == nullptr || !script || script->size() > protocol::kMaxScript) return;
  run_script(*page, *script);
}

void PageHost::run_script(Page& page, const std::string& script) {
  if (page.started && page.loaded) {
    g_signal_emit_by_name(page.source, "run-javascript", script.c_str());
    return;
  }
  if (page.waiting_scripts.size() >= kMaxWaitingScripts) {
    // With sixteen scripts waiting, the seventeenth pushes out the first; the rest keep their
    // order.
    logger().warn("Page {}: too many scripts waiting for the page to load; the oldest is dropped", page.id);
    page.waiting_scripts.erase(page.waiting_scripts.begin());
  }
  page.waiting_scripts.push_back(script);
}

namespace {

enum class PageEvent { LoadStarted, LoadFinished, FirstFrame };

struct PageNote {
  PageHost* host;
  std::uint32_t id;
  // Used to recognise the page and not to reach it: by the time the note is read, the page may
  // have been destroyed.
  const PageHost::Page* page;
  PageEvent event;
};

// Hands `note` to the main loop, from any thread.
void post_note(PageNote note) {
  // The idle source owns a copy of the note and deletes it when it is destroyed, whether or not it
  // ever ran. Attaching to the null context means the default one, which the main loop runs, so
  // the handler is called there and needs no lock for the page table.
  GSource* idle = g_idle_source_new();
  g_source_set_callback(
      idle,
      [](gpointer d) -> gboolean {
        const auto* n = static_cast<const PageNote*>(d);
        n->host->page_event(n->id, n->page, static_cast<int>(n->event));
        return G_SOURCE_REMOVE;
      },
      new PageNote(note), [](gpointer d) { delete static_cast<PageNote*>(d); });
  g_source_attach(idle, nullptr);
  g_source_unref(idle);
}

GstPadProbeReturn on_first_frame(GstPad*, GstPadProbeInfo*, gpointer data) {
  const auto* page = static_cast<const PageHost::Page*>(data);
  post_note({page->host, page->id, page, PageEvent::FirstFrame});
  // Removes the probe after one buffer, so a page reports its first frame once.
  return GST_PAD_PROBE_REMOVE;
}

}  // namespace

void PageHost::on_load(WebKitWebView*, int event, gpointer data) {
  // The events between start and finish do not change whether scripts can run. A new start counts
  // as well, because a page that navigates by itself loses its loaded document without a load
  // message.
  if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
  const auto* page = static_cast<const Page*>(data);
  post_note({page->host, page->id, page,
             event == WEBKIT_LOAD_FINISHED ? PageEvent::LoadFinished : PageEvent::LoadStarted});
}

void PageHost::watch_first_frame(Page& page) {
  // Behind the caps filter a buffer already has the page's size, so the first one here shows that
  // the source has started and delivers.
  GstPad* pad = gst_element_get_static_pad(page.caps, "src");
  if (pad == nullptr) return;
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, on_first_frame, &page, nullptr);
  gst_object_unref(pad);
}

void PageHost::page_event(std::uint32_t id, const Page* which, int event) {
  auto it = pages_.find(id);
  // A page closed (or opened anew under the same number) since the note was posted.
  if (it == pages_.end() || it->second.get() != which) return;
  Page& page = *it->second;
  switch (static_cast<PageEvent>(event)) {
    case PageEvent::LoadStarted:
      page.loaded = false;
      return;
    case PageEvent::LoadFinished:
      page.loaded = true;
      break;
    case PageEvent::FirstFrame:
      page.started = true;
      break;
  }
  // The first frame and the end of the load may come in either order; the one that comes second
  // gets past this check and runs the waiting scripts.
  if (!page.started || !page.loaded) return;
  // The list is emptied before the scripts are run, so a later load of the same page does not run
  // them again.
  auto scripts = std::exchange(page.waiting_scripts, {});
  for (const auto& script : scripts) g_signal_emit_by_name(page.source, "run-javascript", script.c_str());
}

void PageHost::close(const json::Value& message) {
  const auto id = protocol::u32_field(message, "page");
  if (!id) return;
  // Destroys the page if it is open. The answer is sent either way, so closing a page that was
  // lost just before still gets its reply.
  erase(*id);
  auto closed = protocol::message("closed");
  closed["page"] = *id;
  send(closed);
}

}  // namespace quorvinta_helper
