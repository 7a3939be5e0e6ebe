// What the studio helpers use of the application state: the studio document, the engines'
// senders, the collaboration link, the audio-engine settings store and the local client.
//
// Thread-safety: the context is shared read-only between tasks; every member is a handle whose
// own type says how it may be used. The last pushed document is swapped under its own short
// blocking lock.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/thread_pool.hpp>

#include "Quorvinta/commands/audio_engine_settings.hpp"
#include "Quorvinta/commands/studio/share_order.hpp"
#include "Quorvinta/records/local_sources.hpp"
#include "Quorvinta/store/store.hpp"
#include "Quorvinta/multiplayer/manager.hpp"
#include "audio_engine/audio_engine_state.hpp"
#include "graphics_engine/graphics_engine_state/messages.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/rw_lock.hpp"
#include "platform/shell/shell.hpp"
#include "shared_lib/errors/events.hpp"
#include "shared_lib/media_stream/events/channels.hpp"
#include "shared_lib/media_stream/events/internal_events.hpp"
#include "shared_lib/studio/studio_event.hpp"
#include "shared_lib/studio/studio_state.hpp"

namespace Quorvinta::commands::studio {

// The application's studio document, as the engines share it.
using StudioHandle = std::shared_ptr<platform::runtime::RwLock<shared_lib::studio::StudioState>>;
// Queues a message for the audio engine (`AudioEngine::send_message` in the program).
using AudioSend = std::function<audio_engine::ReplyReceiver(audio_engine::AudioMessageBody)>;
using MediaEmitterPtr =
    std::shared_ptr<const shared_lib::media_stream::events::internal_events::MediaStreamEmitter>;

// The copy of the document last handed to the media layer: WebRTC works out what changed
// against it. A push copies the part of the document the two read (`media_part`), hands it to
// WebRTC and queues it for the media layer as one step under this lock, taken while the studio
// hold the copy was made under is still held: both hear the copies in the order of the
// documents, and the media layer ends on the last one.
class LastPushedStudio {
 public:
  // Called with the studio hold `studio` is read under: copies its media part and works out
  // its overlay, takes this lock, lets the hold go (`let_go`), tells WebRTC of the copy
  // (against the one it replaces) and queues it with the overlay for the media layer, without
  // waiting. The answer is the media layer's, awaited within `deadline` (the time-out past it).
  boost::asio::awaitable<shared_lib::Result<void>> push(
      const shared_lib::media_stream::events::webrtc_events::Sender& webrtc,
      const shared_lib::media_stream::events::media_state_events::Sender& media,
      const shared_lib::studio::StudioState& studio, const std::function<void()>& let_go,
      shared_lib::errors::events::EngineDeadline deadline);

 private:
  using Copy = std::shared_ptr<const shared_lib::studio::StudioState>;
  std::mutex mutex_;
  Copy copy_;
};

// The local record of this client's sources (the settings store's, see
// Quorvinta/store/local_sources.hpp) following the document this client holds: each announced
// document is compared with the one announced before it of the same studio, and an entry whose
// source left is forgotten whatever removed it (records::follow_document), so that a source
// added again under its id is not opened until its user picks it here. A studio's first
// document forgets nothing (an entry of another studio's, or of the studio before, stays), nor
// does the document a logout leaves: the user's entries stay for the studio it comes back to.
// Called under the hold the document is announced under; a record not written is logged.
class LocalRecordFollower {
 public:
  // `document` was announced: of the studio `studio_id` when its announcer says so (the studio
  // listener, taking the link's copy as a whole), else of the studio of the one before.
  void follow(Quorvinta::store::SharedStore& settings, const shared_lib::studio::StudioState& document,
              std::optional<std::string_view> studio_id = std::nullopt);
  // The document was set aside as a whole (a logout): the next one is taken afresh.
  void set_aside();

 private:
  std::mutex mutex_;
  // The studio of the last document followed (none: not named by its announcer).
  std::optional<std::string> studio_;
  // What that document held that the record could keep; none: the next document is taken
  // afresh.
  std::optional<Quorvinta::records::HeldEntries> held_;
};

// How long a command waits for an engine's answer (the program's one engine deadline). Past it
// the step fails with a time-out error (the document's change is shared all the same).
inline constexpr auto kEngineReplyDeadline = shared_lib::errors::events::kEngineReplyDeadline;

struct StudioCommandContext {
  StudioHandle studio;
  std::shared_ptr<shared_lib::studio::EventSink> events;
  Quorvinta::multiplayer::MultiplayerManager multiplayer;
  // The edit records' places on the link, in the order of the changes they carry.
  std::shared_ptr<ShareOrder> share_order = std::make_shared<ShareOrder>();
  Quorvinta::multiplayer::LinkContext link;
  std::shared_ptr<graphics_engine::GraphicsSender> graphics;
  // The media stream manager's channels and its event emitter.
  std::shared_ptr<shared_lib::media_stream::events::webrtc_events::Sender> webrtc_sender;
  std::shared_ptr<shared_lib::media_stream::events::media_state_events::Sender> media_stream_sender;
  MediaEmitterPtr emitter;
  AudioSend audio;
  Quorvinta::store::StorePtr audio_settings;
  std::string local_client_id;
  std::shared_ptr<platform::runtime::Clock> clock = platform::runtime::steady_clock();
  // Every engine answer a command awaits, on `clock` (tests shorten it).
  platform::runtime::Clock::duration engine_deadline = kEngineReplyDeadline;
  std::shared_ptr<LastPushedStudio> last_pushed = std::make_shared<LastPushedStudio>();
  // The settings store's local record following each document announced (see emit_event).
  std::shared_ptr<LocalRecordFollower> local_record = std::make_shared<LocalRecordFollower>();
  // The media layer's device manager (device sources, switching).
  std::shared_ptr<shared_lib::media_stream::events::device_manager_events::Sender> device_manager_sender;
  // Blocking work (file probes, window lookups); outlives the context.
  boost::asio::thread_pool* blocking_pool = nullptr;
  // The shell the commands run in: the user's dialog picks and the pages' events. Outlives the
  // context.
  platform::shell::Shell* shell = nullptr;
  // The running studio listener's registration (emptied by logout).
  std::shared_ptr<Quorvinta::multiplayer::ListenerSlot> listener_slot =
      std::make_shared<Quorvinta::multiplayer::ListenerSlot>();
  // The session store: the service's auth token and the client's key.
  Quorvinta::store::StorePtr session_store;
  // The settings store: what this client's user set for its own sources by local commands
  // (pages' addresses, files' paths, captures; see Quorvinta/store/local_sources.hpp). One in memory
  // until the program hands in its own.
  Quorvinta::store::StorePtr settings_store = std::make_shared<Quorvinta::store::SharedStore>(
      Quorvinta::store::StoreHandle{.name = "app_settings", .backend = Quorvinta::store::memory_backend()});
  // The program's own files (share/quorvinta): virtual-background images may be read from it.
  std::filesystem::path resource_dir;
};

}  // namespace Quorvinta::commands::studio
