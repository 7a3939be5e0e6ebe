// The shared parts of the commands that add sources.
#include "new_sources.hpp"

#include <boost/url/parse.hpp>

#include <sys/stat.h>

#include "Quorvinta/commands/studio/utils.hpp"
#include "platform/runtime/mpsc.hpp"
#include "shared_lib/utils/random.hpp"

namespace Quorvinta::commands::studio::new_sources {

using shared_lib::errors::ApplicationError;
using shared_lib::errors::ErrorCode;

namespace {

// The limit is inclusive and counted on the raw text before parsing: an address of 8192 bytes
// passes, one of 8193 is refused.
constexpr std::size_t kMaxUrlBytes = 8 * 1024;

}  // namespace

sl::AudioSourceData microphone_settings(std::string device_name, std::uint32_t sample_rate, std::uint32_t channels) {
  sl::AudioSourceData audio = sl::AudioSourceData::make(std::move(device_name));
  audio.sample_rate = sample_rate;
  audio.channels = channels;
  audio.echo_cancellation = true;
  audio.noise_suppression = true;
  audio.auto_gain_control = true;
  return audio;
}

sl::VideoSourceData camera_settings(std::string device_name, std::uint32_t width, std::uint32_t height,
                                    double framerate) {
  return sl::VideoSourceData{std::move(device_name), width, height, framerate, false, std::nullopt};
}

shared_lib::media_stream::events::device_manager_events::Sender device_sender(const StudioCommandContext& context) {
  namespace dme = shared_lib::media_stream::events::device_manager_events;
  if (context.device_manager_sender) return *context.device_manager_sender;
  // Without a device manager every request fails as on a closed channel.
  auto [closed, receiver] = platform::runtime::unbounded_channel<dme::DeviceManagerCommand>();
  // `receiver` is destroyed on return, which is what leaves the channel behind the returned sender
  // closed.
  return closed;
}

boost::asio::thread_pool& blocking_pool(const StudioCommandContext& context) {
  if (context.blocking_pool != nullptr) return *context.blocking_pool;
  // Reachable for the program's life: never joined at exit, where a probe may still run.
  static auto* fallback = new boost::asio::thread_pool(1);
  // One thread serves every context that brings no pool, so blocking jobs posted here run one
  // after another.
  return *fallback;
}

std::string fresh_id() { return shared_lib::utils::random_string(24); }

Result<sl::Node> visible_fit(const sl::SourceGraph& graph, const sl::Source& source,
                             std::string_view parent_source_id, std::uint32_t sort_order) {
  auto node = graph.fit_node_to_scene(source, parent_source_id, sort_order);
  if (!node) return std::move(node).error();
  node->graphics->overflow = sl::Overflow::Visible;
  return std::move(*node);
}

Result<void> check_picked_file(const StudioCommandContext& context, const std::string& path) {
  const platform::shell::Shell* shell = context.shell;
  auto refused = [] {
    // Each refusal gives this same answer, so a caller cannot tell an unpicked path from a missing
    // file or a directory.
    return ApplicationError::generic(ErrorCode::InvalidType, "Unsupported file source location");
  };
  // Nothing about the path is looked at on disk before the user is known to have picked it.
  if (shell == nullptr || path.empty() || path.front() != '/' || !shell->user_picked(path)) return refused();
  struct stat info {};
  // `stat` follows symbolic links, so a picked link that leads to a regular file passes, while a
  // directory, device or pipe does not.
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return refused();
  return {};
}

Result<void> check_web_url(std::string_view url) {
  auto refused = [] { return ApplicationError::generic(ErrorCode::InvalidType, "Invalid URL"); };
  if (url.size() > kMaxUrlBytes) return refused();
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return refused();
  const std::string scheme = parsed->scheme();
  // The scheme is compared as it was written, so the match is case-sensitive.
  if (scheme != "http" && scheme != "https") return refused();
  // "http:/page" parses as an absolute URI without an authority; its empty host is what stops it
  // here.
  if (parsed->has_userinfo() || parsed->host().empty()) return refused();
  return {};
}

std::optional<std::string> file_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  // For "/tmp/" the slash is at 4 and substr(5) is the empty rest, not an error, so the check
  // below answers none.
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return std::nullopt;
  return std::string(last);
}

std::string file_stem(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // The trimming above stops at one character, so "/" arrives here whole and yields no name;
  // "/media/logo.png//" arrives as "/media/logo.png".
  std::optional<std::string> name = file_name(path);
  if (!name) return {};
  const std::size_t dot = name->rfind('.');
  // A dot at 0 marks a hidden name, not an extension. For "logo.final.png" the last dot is at 10,
  // leaving "logo.final".
  if (dot == std::string::npos || dot == 0) return *name;
  return name->substr(0, dot);
}

}  // namespace Quorvinta::commands::studio::new_sources
