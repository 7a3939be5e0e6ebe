// The four command channels into the WebRTC manager and the media stream manager: unbounded
// queues with one receiving task each; a command that expects an answer carries a reply slot.
// A closed channel is logged under the sender's module ("<prefix>: SendError { .. }") and
// fails with the generic error; a reply slot dropped unanswered fails with "Failed to receive
// notification, channel closed".
//
// Payloads owned by managers built later (tracks, track descriptions, the collaboration link's
// values, device records) are shared pointers to types those managers define.
// Thread-safety: senders are copied freely and used from any task; sending never waits.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/log/log.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/oneshot.hpp"
#include "shared_lib/errors/events.hpp"
#include "shared_lib/errors/result.hpp"
#include "shared_lib/gst/bridge_channel.hpp"
#include "shared_lib/media_stream/track_key.hpp"
#include "shared_lib/media_types/device.hpp"
#include "shared_lib/studio/source.hpp"

namespace shared_lib::media_types {
struct MediaDevice;
}
namespace shared_lib::studio {
class StudioState;
}

namespace shared_lib::media_stream::events {

template <class T>
using ReplySlot = platform::runtime::OneshotSender<Result<T>>;
template <class T>
using ReplyReceiver = platform::runtime::OneshotReceiver<Result<T>>;

// A fresh reply slot and its receiving side.
template <class T>
std::pair<ReplySlot<T>, ReplyReceiver<T>> reply_slot() {
  return platform::runtime::oneshot<Result<T>>();
}

// How one channel reports a closed queue.
struct ChannelTexts {
  std::string_view target;      // the sender's module path
  std::string_view log_prefix;  // "Failed to send ... message: "
  std::string_view error;       // the same without ": "
};

namespace detail {
// Writes the closed channel's line; the error is built apart, and writes nothing.
void log_channel_closed(const ChannelTexts& texts);
errors::ApplicationError channel_closed(const ChannelTexts& texts);
}  // namespace detail

// Pushes `command`; on a closed channel logs, releases the command (and its reply slot) and
// returns the error. Never waits.
template <class Command>
Result<void> push(const platform::runtime::MpscSender<Command>& sender, Command command,
                  const ChannelTexts& texts) {
  auto copy = sender;
  if (auto refused = copy.send(std::move(command))) {
    refused.reset();
    detail::log_channel_closed(texts);
    return detail::channel_closed(texts);
  }
  return {};
}

// Pushes `command`, then awaits its reply within the deadline (the time-out past it).
template <class Command, class T>
boost::asio::awaitable<Result<T>> send_and_await(platform::runtime::MpscSender<Command> sender,
                                                 Command command, ReplyReceiver<T> reply,
                                                 ChannelTexts texts, errors::events::EngineDeadline deadline) {
  auto pushed = push(sender, std::move(command), texts);
  if (!pushed) co_return std::move(pushed).error();
  auto awaiting = errors::events::receive_within<T>(std::move(reply), std::move(deadline));
  co_return co_await std::move(awaiting);
}

namespace webrtc_events {

inline constexpr ChannelTexts kTexts{"shared_lib::media_stream::events::webrtc_events",
                                     "Failed to send WebRTC command message: ",
                                     "Failed to send WebRTC command message"};

struct TrackDescription;   // defined by the WebRTC manager

// The signed-in user's service token, asked for once per SFU token request.
using AuthFunction = std::function<Result<std::string>()>;

struct StudioJoined {
  std::string studio_id;
  AuthFunction auth;
  ReplySlot<void> reply;
};
struct LoggedOut {
  ReplySlot<void> reply;
};
// The studio documents carry at least their `media_state_events::media_part`.
struct StudioSynced {
  std::shared_ptr<const studio::StudioState> studio;
  std::shared_ptr<const studio::StudioState> previous;
};
struct PublishTrack {
  std::shared_ptr<TrackDescription> track;
};
struct RemoveTracks {
  std::string tracks;
};
using WebrtcCommand = std::variant<StudioJoined, LoggedOut, StudioSynced, PublishTrack, RemoveTracks>;
using Sender = platform::runtime::MpscSender<WebrtcCommand>;

// Each call that awaits a reply waits within `deadline` (the program's engine deadline unless
// the caller has its own).
boost::asio::awaitable<Result<void>> send_webrtc_command(Sender sender, WebrtcCommand command,
                                                         ReplyReceiver<void> reply,
                                                         errors::events::EngineDeadline deadline = {});
// Pushes without awaiting anything; a closed channel is only logged.
void send_webrtc_command_sync(const Sender& sender, WebrtcCommand command);

}  // namespace webrtc_events

namespace media_state_events {

inline constexpr ChannelTexts kTexts{"shared_lib::media_stream::events::media_state_events",
                                     "Failed to send MediaStream command message: ",
                                     "Failed to send MediaStream command message"};

struct AudioTrack;          // defined by the media stream manager
struct VideoTextureRequest; // defined by the compositor
struct VideoTexture;        // defined by the compositor

// What the media layer and WebRTC read of a studio document: its settings, its clients, the
// sources with media of their own (pages, files, devices and screens, static and dynamic) and
// the nodes that show files. The commands hand them this copy at every push, not the whole
// document: the texts, shapes, images and scenes of a large studio are no concern of theirs.
studio::StudioState media_part(const studio::StudioState& studio);

struct SyncMediaStreams {
  // A studio::OverlayState, or none: what the lower-thirds page shows.
  std::shared_ptr<const void> overlay_state;
  // At least the document's `media_part`.
  std::shared_ptr<const studio::StudioState> studio;
  ReplySlot<void> reply;
};
struct UpdateBanner {
  std::string content;
  std::string banner_type;
  ReplySlot<void> reply;
};
struct SetFilePlaybackState {
  std::string source_id;
  std::uint8_t playback_state = 0;  // events::internal_events::PlaybackState
  ReplySlot<void> reply;
};
struct SeekFile {
  std::string source_id;
  std::uint64_t position_ms = 0;
  ReplySlot<void> reply;
};
struct SetFileLooping {
  std::string source_id;
  bool looping = false;
  ReplySlot<void> reply;
};
struct SetBrowserSize {
  std::string source_id;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  ReplySlot<void> reply;
};
struct SetBrowserUrl {
  std::string source_id;
  std::string url;
  ReplySlot<void> reply;
};
struct RequestSourceTrack {
  studio::source::Source source;
  ReplySlot<std::shared_ptr<AudioTrack>> reply;
};
struct RequestAudioTrack {
  std::string name;
  studio::source::Source source;
  ReplySlot<std::shared_ptr<AudioTrack>> reply;
  // The inter sink the channel ends in: an interaudiosink, or an intersink for a reader that is
  // pushed what the source renders (a mix's input).
  gst::BridgeChannelKind sink = gst::BridgeChannelKind::Audio;
};
struct RequestVideoTexture {
  std::shared_ptr<VideoTextureRequest> request;
  ReplySlot<std::shared_ptr<VideoTexture>> reply;
};
using MediaStreamCommand =
    std::variant<SyncMediaStreams, UpdateBanner, SetFilePlaybackState, SeekFile, SetFileLooping,
                 SetBrowserSize, SetBrowserUrl, RequestSourceTrack, RequestAudioTrack,
                 RequestVideoTexture>;
using Sender = platform::runtime::MpscSender<MediaStreamCommand>;

boost::asio::awaitable<Result<void>> send_media_stream_command(Sender sender,
                                                               MediaStreamCommand command,
                                                               ReplyReceiver<void> reply,
                                                               errors::events::EngineDeadline deadline = {});
// Tells the WebRTC manager (without waiting), then asks the media stream manager to bring the
// streams in line with the studio and awaits it.
boost::asio::awaitable<Result<void>> sync_media_streams(
    webrtc_events::Sender webrtc, Sender media, std::shared_ptr<const void> overlay_state,
    std::shared_ptr<const studio::StudioState> studio,
    std::shared_ptr<const studio::StudioState> previous, errors::events::EngineDeadline deadline = {});

}  // namespace media_state_events

namespace ephemeral_stream_events {

inline constexpr ChannelTexts kTexts{"shared_lib::media_stream::events::ephemeral_stream_events",
                                     "Failed to send Ephemeral Stream command message: ",
                                     "Failed to send Ephemeral Stream command message"};

struct ActivateStream {
  MediaTrackKey key;
  ReplySlot<void> reply;
};
struct DeactivateStream {
  MediaTrackKey key;
  ReplySlot<void> reply;
};
using EphemeralStreamCommand = std::variant<ActivateStream, DeactivateStream>;
using Sender = platform::runtime::MpscSender<EphemeralStreamCommand>;

boost::asio::awaitable<Result<void>> send_ephemeral_stream_command(
    Sender sender, EphemeralStreamCommand command, ReplyReceiver<void> reply,
    errors::events::EngineDeadline deadline = {});
boost::asio::awaitable<Result<void>> deactivate_stream(Sender sender, MediaTrackKey key,
                                                       errors::events::EngineDeadline deadline = {});

}  // namespace ephemeral_stream_events

namespace device_manager_events {

inline constexpr ChannelTexts kTexts{"shared_lib::media_stream::events::device_manager_events",
                                     "Failed to send Device Manager command message: ",
                                     "Failed to send Device Manager command message"};

using DeviceRecord = std::shared_ptr<const media_types::MediaDevice>;

struct GetDefaultDevice {
  media_types::DeviceType device_class = media_types::DeviceType::Unknown;
  ReplySlot<std::optional<DeviceRecord>> reply;
};
struct GetDevice {
  std::string id;
  media_types::DeviceType device_class = media_types::DeviceType::Unknown;
  ReplySlot<DeviceRecord> reply;
};
struct GetDevices {
  std::optional<bool> in_use;
  std::optional<media_types::DeviceType> device_class;
  ReplySlot<std::vector<media_types::SerializableMediaDevice>> reply;
};
using DeviceManagerCommand = std::variant<GetDefaultDevice, GetDevice, GetDevices>;
using Sender = platform::runtime::MpscSender<DeviceManagerCommand>;

boost::asio::awaitable<Result<std::vector<media_types::SerializableMediaDevice>>> get_devices(
    Sender sender, std::optional<bool> in_use, std::optional<media_types::DeviceType> device_class,
    errors::events::EngineDeadline deadline = {});
boost::asio::awaitable<Result<std::optional<DeviceRecord>>> get_default_device(
    Sender sender, media_types::DeviceType device_class, errors::events::EngineDeadline deadline = {});
boost::asio::awaitable<Result<DeviceRecord>> get_device(Sender sender, std::string id,
                                                        media_types::DeviceType device_class,
                                                        errors::events::EngineDeadline deadline = {});

}  // namespace device_manager_events

}  // namespace shared_lib::media_stream::events
