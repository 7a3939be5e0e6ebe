// The studio commands as the pages reach them, for tests: a display-less shell on its own
// runtime with the studio command table registered and a `StudioCommandContext` managed over a
// real document; an in-process event sink that notes every "studio_event"; the collaboration
// link joined through the scripted client (every record it queues observed); and the engines'
// queues served by the harness as the test scripts them (answer, error, drop, or keep the
// message for the test; the compositor read-locks the studio before each answer, as the real
// one does between its message passes), each message noted in one trace with the studio hold seen while the
// engine had it ("W" write, "R" read, "-" none). The link may instead join a real collaboration
// service through the real websocket client.
//
// Thread-safety: every member may be called from the test thread while commands run.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Quorvinta/commands/studio/context.hpp"
#include "Quorvinta/multiplayer/testing/scripted_client.hpp"
#include "platform/shell/shell.hpp"
#include "platform/shell/testing/test_context.hpp"
#include "shared_lib/studio/state_change.hpp"
#include "shared_lib/studio/studio_event.hpp"
#include "shared_lib/studio/studio_state.hpp"

namespace Quorvinta::commands::studio::testing {

namespace sl = shared_lib::studio;
namespace mse = shared_lib::media_stream::events::media_state_events;
namespace wse = shared_lib::media_stream::events::webrtc_events;

// ---- Documents ---------------------------------------------------------------------------

// The default studio with, in its active scene: the shape source "shape" (200 x 100) shown by
// "shape_n" at (100, 100); the text source "text" (font size 40, 400 x 100) shown by "text_n"; a
// microphone-only devices source "mic" of the local client shown by "mic_n"; and the node
// "bare_n" showing "shape" without graphics data. Every key is "k".
sl::StudioState test_document(const std::string& local_client_id = "me");
// The active scene's id.
std::string active_scene(const sl::StudioState& studio);
// A studio document as key-sorted JSON (for comparing documents).
std::string document_json(const sl::StudioState& studio);
// The value a command answers for this graph error.
platform::json::Value graph_error(shared_lib::errors::ErrorCode code, std::string_view message,
                                  std::optional<std::string> id);

// The keys the harness's link joins with.
Quorvinta::records::ClientKeys harness_client_keys();

enum class Engine : std::uint8_t { Compositor, Media, Audio };

// How the harness answers an engine's messages.
enum class Answer : std::uint8_t {
  Ok,     // success with a default value (or the engine's responder's)
  Error,  // kScriptedFailure as a Generic/Error
  Drop,   // the reply slot is dropped unanswered
  Keep,   // the message waits in `kept_*` for the test
};
inline constexpr std::string_view kScriptedFailure = "Scripted engine failure";

// One step a command made visible, in order: "event", "compositor:<Message>", "media:<Message>",
// "audio:<Message>", "webrtc:<Message>"; with the studio hold seen at that moment.
struct Traced {
  std::uint64_t sequence = 0;
  std::string what;
  char hold = '-';
};

// A message to the audio engine as its queue carries it, with the reply slot beside it.
struct AudioRequest {
  audio_engine::AudioMessageBody body;
  audio_engine::ReplySlot reply;
};

struct HarnessOptions {
  sl::StudioState document = sl::StudioState::new_default();
  // Manage the context in the shell at start (false: the test calls manage()).
  bool manage = true;
  // Join the link through the scripted client (false: a link that was never connected).
  bool join = true;
  // Join this collaboration service instead, through the real websocket client, with
  // `harness_client_keys()` (whose client id then replaces `local_client_id`). The link's own
  // sends are not observed then: records() and sent_messages() stay empty.
  std::optional<shared_lib::ws::ServiceEndpoint> service;
  std::string local_client_id = "me";
  // Registers the commands under test (default: the property and structure commands).
  std::function<void(platform::shell::CommandTable&)> register_commands;
  // Keep each "studio_event" payload for events() (false: the trace alone notes the event, for
  // runs of many commands on a large document).
  bool keep_event_payloads = true;
  // Keep each engine message for the tests to read (false: each is answered and dropped, as an
  // engine lets its copy of the document go once it has used it; for runs of many commands on a
  // large document). A message the test scripts the harness to keep unanswered is kept anyway.
  bool keep_engine_messages = true;
  // Called besides the harness's own notes: as each "studio_event" is heard (on the emitting
  // thread), and as the link hands each message to the service (on the link's task).
  std::function<void(std::string_view payload)> on_event;
  std::function<void(const Quorvinta::multiplayer::OutgoingMessage&)> on_sent;
};

class StudioHarness {
 public:
  explicit StudioHarness(HarnessOptions options = {});
  ~StudioHarness();
  StudioHarness(const StudioHarness&) = delete;
  StudioHarness& operator=(const StudioHarness&) = delete;

  // ---- Commands ----
  // Invokes the command as the main window's page would and waits for its answer (at most
  // 10 s; a command that does not answer in time fails the test's expectations with
  // "no answer").
  platform::shell::Reply invoke(std::string name, std::string_view body_json);
  platform::shell::Reply invoke_body(std::string name, platform::shell::Body body);
  // Starts the invocation; its answer arrives later.
  std::future<platform::shell::Reply> invoke_async(std::string name, platform::shell::Body body);
  // Manages the context in the shell (once).
  void manage();

  // ---- The document ----
  sl::StudioState document();
  // Runs `edit` under the write lock (test set-up).
  void edit(const std::function<void(sl::StudioState&)>& edit);

  // ---- What went out ----
  // The payloads of every "studio_event", in order.
  std::vector<std::string> events();
  // Events and engine messages, in order.
  std::vector<Traced> trace();
  // "event@W compositor:RefreshSource@-" ...; without WebRTC's notes when asked (WebRTC hears
  // a document sync on a queue of its own, so their place among the others is not fixed).
  enum class WebrtcNotes : bool { Kept, Left };
  std::string trace_text(WebrtcNotes webrtc = WebrtcNotes::Kept);
  // The edit records the link handed to the service so far (it hands them over in order, on
  // its own task). `wait_records` waits until at least `n` are there (at most 10 s).
  std::vector<sl::StateChange> records();
  std::vector<sl::StateChange> wait_records(std::size_t n);
  // Everything the link was asked to send since it joined, as the service receives it.
  std::vector<Quorvinta::multiplayer::OutgoingMessage> sent_messages();
  // The number of messages queued on the link (sent or not yet handed over).
  std::size_t queued_on_link() const;

  // The media layer's internal events sent so far (scene changes, node activations), in order.
  std::vector<shared_lib::media_stream::events::internal_events::InternalMediaStreamEvent> media_events();

  // ---- The engines ----
  void script(Engine engine, Answer answer);
  // Answers Ok every message of the engine kept so far (the test has answered none of them
  // itself), and scripts its later messages Ok.
  void release_kept(Engine engine);
  // Answers compositor messages the test wants answered its own way: return true when the
  // responder answered (or kept) the message; false leaves it to the script.
  void on_compositor(std::function<bool(graphics_engine::GraphicsMessage&)> responder);
  void on_media(std::function<bool(mse::MediaStreamCommand&)> responder);
  // Closes an engine's queue: later messages fail at once.
  void close(Engine engine);
  // Messages the harness received (answered or kept), in order; pointers stay valid for the
  // harness's life.
  template <class M>
  std::vector<M*> compositor_messages() {
    std::lock_guard lock(seen_->mutex);
    std::vector<M*> out;
    for (auto& m : seen_->compositor)
      if (auto* typed = std::get_if<M>(&m.value)) out.push_back(typed);
    return out;
  }
  template <class M>
  std::vector<M*> media_messages() {
    std::lock_guard lock(seen_->mutex);
    std::vector<M*> out;
    for (auto& m : seen_->media)
      if (auto* typed = std::get_if<M>(&m)) out.push_back(typed);
    return out;
  }
  template <class M>
  std::vector<M*> audio_messages() {
    std::lock_guard lock(seen_->mutex);
    std::vector<M*> out;
    for (auto& m : seen_->audio)
      if (auto* typed = std::get_if<M>(&m.body)) out.push_back(typed);
    return out;
  }
  template <class M>
  std::vector<M*> webrtc_messages() {
    std::lock_guard lock(seen_->mutex);
    std::vector<M*> out;
    for (auto& m : seen_->webrtc)
      if (auto* typed = std::get_if<M>(&m)) out.push_back(typed);
    return out;
  }
  // Waits until the trace holds an entry starting with `what` (at most 10 s).
  bool wait_traced(std::string_view what);

  // ---- Parts ----
  std::shared_ptr<StudioCommandContext> context() { return context_; }
  platform::shell::Shell& shell() { return shell_->shell(); }
  platform::runtime::Runtime& runtime() { return shell_->runtime(); }
  Quorvinta::multiplayer::testing::ScriptedClients& clients() { return clients_; }

  // The kept messages' reply slots live in these; answer them through `compositor_messages`.
  struct Seen {
    std::mutex mutex;
    std::deque<graphics_engine::GraphicsMessage> compositor;
    std::deque<mse::MediaStreamCommand> media;
    std::deque<AudioRequest> audio;
    std::deque<wse::WebrtcCommand> webrtc;
    std::vector<Traced> trace;
    std::vector<std::string> events;
    std::uint64_t next = 0;
    Answer answers[3] = {Answer::Ok, Answer::Ok, Answer::Ok};
    // Per engine, the places of the kept messages.
    std::vector<std::size_t> kept[3];
    std::function<bool(graphics_engine::GraphicsMessage&)> compositor_responder;
    std::function<bool(mse::MediaStreamCommand&)> media_responder;
    int serving = 0;
  };

 private:
  void join_link();
  void join_service();
  char hold_now() const;

  HarnessOptions options_;
  std::unique_ptr<platform::shell::testing::RunningShell> shell_;
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  std::shared_ptr<sl::InProcessEventSink> sink_ = std::make_shared<sl::InProcessEventSink>();
  Quorvinta::multiplayer::testing::ScriptedClients clients_;
  std::shared_ptr<Quorvinta::multiplayer::testing::ScriptedClient> link_;
  std::shared_ptr<StudioCommandContext> context_;
  std::shared_ptr<graphics_engine::MessageReceiver> compositor_rx_;
  std::size_t sent_before_ = 0;
  std::mutex media_events_mutex_;
  std::optional<shared_lib::media_stream::events::internal_events::Subscription> media_subscription_;
  std::vector<shared_lib::media_stream::events::internal_events::InternalMediaStreamEvent> media_events_;
  bool managed_ = false;
};

}  // namespace Quorvinta::commands::studio::testing
