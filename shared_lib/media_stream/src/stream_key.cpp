/*
 * Works out the identity of a source's media stream: whether it has one, whether it is remote, and
 * the key for its audio and video tracks. media_stream_key relies on its caller for the remote
 * flag, a question that is_remote_source answers. The lower third is a special case, a browser
 * page found from the executable's location that counts as local whatever its client ID.
 */
#include "shared_lib/media_stream/stream_key.hpp"

#include <glib.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "shared_lib/utils/debug_described.hpp"

namespace shared_lib::media_stream {

namespace src = studio::source;
using errors::ApplicationError;
using errors::ErrorCode;

std::string capture_type_str(const src::CaptureType& type) {
  if (std::holds_alternative<src::capture_type::App>(type)) return "app";
  if (std::holds_alternative<src::capture_type::Display>(type)) return "display";
  if (std::holds_alternative<src::capture_type::Window>(type)) return "window";
  return std::get<src::capture_type::Unknown>(type).value;
}

namespace state {

namespace {

std::string executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : path.string();
}

// The page URL: g_filename_to_uri escapes what a file URI must.
std::string page_url(const std::string& path) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (!uri) return "file://" + path;
  std::string out(uri);
  g_free(uri);
  return out;
}

}  // namespace

// In a macOS bundle, /A.app/Contents/MacOS/a leads to
// /A.app/Contents/Resources/browsersource-assets/lower-thirds.html. Elsewhere the shared directory
// is used only if the assets are there; otherwise they are expected beside the executable.
std::string lower_third_page_path(const std::string& executable) {
  std::filesystem::path dir = std::filesystem::path(executable).parent_path();
  std::filesystem::path resources = dir;
  if (dir.filename() == "MacOS" && dir.parent_path().filename() == "Contents") {
    resources = dir.parent_path() / "Resources";
  } else {
    // Installed: <prefix>/bin/Quorvinta with the resources under <prefix>/share/quorvinta.
    auto installed = dir.parent_path() / "share" / "quorvinta";
    std::error_code ec;
    if (std::filesystem::is_directory(installed / "browsersource-assets", ec)) resources = installed;
  }
  return (resources / "browsersource-assets" / "lower-thirds.html").string();
}

src::Source lower_third_source() {
  src::BrowserSource browser;
  browser.id = "lower-third";
  browser.key = "lower-third";
  browser.name = "lower-third";
  browser.url = page_url(lower_third_page_path(executable_path()));
  browser.video.device_name = "lower-third";
  browser.video.width = 1920;
  browser.video.height = 1080;
  browser.video.framerate = 60.0;
  return src::Source{std::move(browser)};
}

bool has_media_stream(const src::Source& source) {
  return source.is<src::BrowserSource>() || source.is<src::DevicesSource>() ||
         source.is<src::FileSource>() || source.is<src::ScreenSource>();
}

namespace {

bool is_lower_third(const src::Source& source) {
  // Built on the first call and kept, so the executable's path is looked up only once.
  static const src::Source lower_third = lower_third_source();
  return source == lower_third;
}

}  // namespace

bool is_remote_source(const src::Source& source, const std::string& local_client_id) {
  if (!has_media_stream(source)) return false;
  if (source.is<src::BrowserSource>() && is_lower_third(source)) return false;
  const std::string* client = source.client_id();
  // A source without a client ID counts as local.
  return client && *client != local_client_id;
}

bool page_reaches_this_machine(const src::Source& source, const std::optional<std::string>& set_here) {
  const auto* page = source.get_if<src::BrowserSource>();
  if (page == nullptr) return false;
  if (is_lower_third(source)) return true;
  // An unset or empty value matches no page, not even one whose own URL is empty.
  return set_here.has_value() && !set_here->empty() && *set_here == page->url;
}

Result<MediaStreamKey> media_stream_key(const src::Source& source, bool remote) {
  if (!has_media_stream(source)) {
    return ApplicationError::generic(
        ErrorCode::InvalidType,
        "Source " + utils::debug::to_debug(source) + " does not have a client ID");
  }
  const std::string client_id = *source.client_id();
  // A remote source without a stream ID gets an empty string, so the optional is empty only for
  // local sources.
  const std::optional<std::string> stream_id =
      remote ? std::optional<std::string>(source.stream_id().value_or(std::string()))
             : std::nullopt;
  MediaStreamSourceType type = MediaStreamSourceType::Devices;
  // A remote browser source keeps the Browser type, and the id "lower-third" keeps any source out
  // of InboundWebrtc.
  if (remote && !source.is<src::BrowserSource>() && source.id() != "lower-third") {
    type = MediaStreamSourceType::InboundWebrtc;
  } else if (source.is<src::BrowserSource>()) {
    type = MediaStreamSourceType::Browser;
  } else if (source.is<src::DevicesSource>()) {
    type = MediaStreamSourceType::Devices;
  } else if (source.is<src::FileSource>()) {
    type = MediaStreamSourceType::File;
  } else {
    // Only a screen source can get here, as has_media_stream lets four kinds through and three are
    // handled above. A remote one has normally become InboundWebrtc, so its capture type is not
    // tested.
    const auto& capture = source.get_if<src::ScreenSource>()->capture_type;
    if (std::holds_alternative<src::capture_type::Unknown>(capture)) {
      return ApplicationError::generic(
          ErrorCode::Error,
          "Unsupported screen capture type for MediaStreamSourceType: " + capture_type_str(capture));
    }
    type = MediaStreamSourceType::Screen;
  }
  // InboundWebrtc is chosen only when remote is set, so stream_id holds a value there. A file
  // source "clip" with device "main" gives "clip::main", which keeps equal device names in
  // different files apart.
  auto name_of = [&](const std::string& device_name) {
    if (type == MediaStreamSourceType::InboundWebrtc) return *stream_id;
    if (type == MediaStreamSourceType::File) return source.id() + "::" + device_name;
    return device_name;
  };
  // A track the source lacks stays unset in the key. Inbound audio and video share one name and
  // differ by their kind.
  MediaStreamKey key;
  if (const auto* audio = source.audio()) {
    key.audio_track = MediaTrackKey{name_of(audio->device_name), client_id, type,
                                    MediaTrackKind::Audio, stream_id};
  }
  if (const auto* video = source.video()) {
    key.video_track = MediaTrackKey{name_of(video->device_name), client_id, type,
                                    MediaTrackKind::Video, stream_id};
  }
  return key;
}

}  // namespace state
}  // namespace shared_lib::media_stream
