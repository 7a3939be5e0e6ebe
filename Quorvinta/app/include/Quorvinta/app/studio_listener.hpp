// The studio listener: one task per joined studio that brings the application's studio document
// in line with the collaboration copy when the link asks for a sync, and turns the media layer's
// reports ("internal-media-stream-events") into document changes. One task serves both, so a
// sync and a media event are never handled at the same time.
//
// The task reaches the studio helpers through the `StudioCommandContext` managed in the shell;
// it holds neither the context nor the application state itself.
//
// Log target Quorvinta::app::studio_listener.
// Thread-safety: `forward_media_stream_event` runs on whatever thread emits the event and never
// blocks; everything else runs inside the listener's one task on the shared runtime.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "Quorvinta/commands/studio/context.hpp"
#include "Quorvinta/commands/studio/utils.hpp"
#include "Quorvinta/multiplayer/manager.hpp"
#include "Quorvinta/multiplayer/sync.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/shell/shell.hpp"
#include "shared_lib/media_stream/events/internal_events.hpp"

namespace spdlog {
class logger;
}

namespace Quorvinta::app::studio_listener {

inline constexpr std::string_view kLogTarget = "Quorvinta::app::studio_listener";
// Audio levels arrive many times a second per source; past this many waiting events new ones
// are dropped (other kinds are always kept: each changes the document).
inline constexpr std::size_t kMaxWaitingMediaEvents = 256;
// A payload that does not parse is reported at most once in this time.
inline constexpr std::chrono::seconds kParseWarningInterval{10};

using AppMediaStreamEvent = shared_lib::media_stream::events::internal_events::AppMediaStreamEvent;

// What both ends of the listener's input queue count: the page's media events sent and not yet
// taken.
struct ListenerInputCounter {
  std::atomic<std::size_t> waiting{0};
  // steady_clock ticks of the last parse warning; the minimum before the first.
  std::atomic<std::int64_t> last_parse_warning{std::numeric_limits<std::int64_t>::min()};
};

// The link asks for a sync; `done` hears when it is over.
struct SyncRequested {
  platform::runtime::OneshotSender<bool> done;
};
// What the task serves, in the order it arrived: the link's sync requests and the page's media
// events share one queue.
using ListenerInput = std::variant<SyncRequested, AppMediaStreamEvent>;

// The page's media events' end of the queue, held by the forwarding callback.
struct ListenerInputSender {
  platform::runtime::MpscSender<ListenerInput> sender;
  std::shared_ptr<ListenerInputCounter> counter;
};

// The queue as the task owns it: its receiving end, and the end the link's sync requests are
// moved into it through (the queue closes once the callback's end and the link's are both gone).
struct ListenerInputQueue {
  platform::runtime::MpscReceiver<ListenerInput> receiver;
  std::shared_ptr<ListenerInputCounter> counter;
  platform::runtime::MpscSender<ListenerInput> sync_requests;
};

std::pair<ListenerInputSender, ListenerInputQueue> listener_input_channel();

// What the task owns. Nothing else holds it.
struct StudioListeners {
  // The application: the managed `StudioCommandContext` is looked up through it at each step.
  platform::shell::Shell* app = nullptr;
  multiplayer::SyncReceiver sync_receiver;
  ListenerInputQueue inputs;
  // The media layer's internal event broadcast (texture updates, node activations).
  commands::studio::MediaEmitterPtr internal_events;
  // Answered when the first sync is done (the join that started the listener waits for it).
  std::optional<platform::runtime::OneshotSender<bool>> first_sync;
  // The studio served: each document taken from the link's copy is announced as its.
  std::string studio_id;
};

// Serves the sync requests and the media events in the order they came, one at a time, until
// the link's end and the forwarding callback's are both closed. A request is moved from the
// link's end into the queue only once the sync before it is over, so the link's end holds the
// one request made meanwhile and turns the others away (they make one more sync, not one
// each), as it does for a task of its own. It runs on a strand (see `spawn_on_strand`).
boost::asio::awaitable<void> sync_task(StudioListeners listeners);

// Starts `task` on a strand of the runtime's executor, awaited by nobody.
void spawn_on_strand(platform::runtime::Runtime& runtime, boost::asio::awaitable<void> task);

// One state sync: the collaboration copy is diffed against the local document and moved into
// it; the UI, the avatars, the engines and the display names then follow.
boost::asio::awaitable<void> sync_multiplayer_state(StudioListeners& listeners);

// The callback of "internal-media-stream-events": parses the payload and queues it for the task.
void forward_media_stream_event(const platform::shell::Event& event, ListenerInputSender& sender);

// One media event: device removed or added, source resized, file playback, audio level. Every
// failure is logged.
boost::asio::awaitable<void> handle_media_stream_event(StudioListeners& listeners, AppMediaStreamEvent event);

// ---- What the listener's two files share (the sync and the task here, the media events in
// media_events.cpp); defined with the sync ------------------------------------------------------

namespace detail {

spdlog::logger& log();

// The studio context the shell manages, or none (logged).
std::shared_ptr<commands::studio::StudioCommandContext> context_of(const StudioListeners& listeners);

// The avatars of `filter` rebuilt. A failure is logged with `failure_prefix` as its words; what was
// changed before it is in the document already, so it is returned to go to the engines too.
boost::asio::awaitable<commands::studio::utils::AvatarUpdate> rebuild_avatars(
    std::shared_ptr<commands::studio::StudioCommandContext> context, shared_lib::studio::ChangeSet filter,
    std::string_view failure_prefix);

}  // namespace detail

// Starts the listener of `studio_id` on the shell's runtime: registers the forwarding callback
// and spawns the task. Releasing the handle aborts the task where it waits and unhooks the
// callback (the shell's listener entry stays, forwarding nothing).
multiplayer::StudioListenerHandle start(platform::shell::Shell& app, std::string studio_id,
                                        multiplayer::SyncReceiver sync_receiver);

}  // namespace Quorvinta::app::studio_listener
