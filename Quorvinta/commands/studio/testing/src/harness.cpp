/*
 * Runs studio commands against a real document while four coroutines play the engines at the far
 * end of the context's queues. An invoked command goes through the shell, its engine messages
 * reach `serve`, and there the studio hold is probed, the message is traced and its reply slot is
 * answered as scripted. The tasks, the event listener and the test thread share one `Seen` record
 * behind its mutex. The constructor sets up the document, the queues and their tasks before it
 * joins the link and manages the context. The destructor closes the link, then the queues, and
 * stops the runtime last, since the tasks run on it.
 */
#include "Quorvinta/commands/studio/testing/harness.hpp"

#include "Quorvinta/store/store.hpp"

#include <boost/core/demangle.hpp>

#include <future>
#include <type_traits>

#include "Quorvinta/commands/studio/commands.hpp"
#include "Quorvinta/multiplayer/manager.hpp"
#include "platform/json/json.hpp"
#include "shared_lib/errors/application.hpp"
#include "shared_lib/errors/invoke_error.hpp"
#include "shared_lib/ws/testing/test_service.hpp"

namespace Quorvinta::commands::studio::testing {

namespace {

namespace json = platform::json;
using platform::shell::Reply;
using shared_lib::errors::ApplicationError;
using shared_lib::errors::ErrorCode;

// Bounds each wait by itself, not a whole test: the destructor waits twice and may take twice this
// long.
constexpr std::chrono::seconds kDeadline{10};

// Acts on one reply slot. Answering Ok needs a `T` that can be default-constructed, unless it is
// void.
template <class T>
void answer_slot(platform::runtime::OneshotSender<shared_lib::Result<T>>& slot, Answer answer) {
  switch (answer) {
    case Answer::Ok:
      if constexpr (std::is_void_v<T>) {
        slot.send(shared_lib::Result<void>{});
      } else {
        slot.send(shared_lib::Result<T>(T{}));
      }
      break;
    case Answer::Error: slot.send(ApplicationError::generic(ErrorCode::Error, kScriptedFailure)); break;
    case Answer::Drop: {
      // The slot moves into a local that dies at the closing brace, so the waiting command sees
      // its reply channel closed without a value.
      auto dropped = std::move(slot);
    } break;
    // The slot stays inside the message, so the message must stay in its deque until it is
    // answered.
    case Answer::Keep: break;
  }
}

// "graphics_engine::message::RefreshSource" -> "RefreshSource".
template <class M>
std::string short_name() {
  // The text after the last "::" is kept; a name without one is returned whole.
  std::string full = boost::core::demangle(typeid(M).name());
  auto colon = full.rfind("::");
  return colon == std::string::npos ? full : full.substr(colon + 2);
}

// Names the alternative the variant holds at run time, not the variant type.
template <class Variant>
std::string name_of(const Variant& v) {
  return std::visit([](const auto& m) { return short_name<std::decay_t<decltype(m)>>(); }, v);
}

// The variant of engine messages that a queue's item carries.
auto& body_of(graphics_engine::GraphicsMessage& m) { return m.value; }
auto& body_of(AudioRequest& r) { return r.body; }
// For queues whose item is itself the variant, as the media and WebRTC ones are. The two plain
// overloads above win for the wrapped items.
template <class Variant>
Variant& body_of(Variant& v) {
  return v;
}

// Answers the message's reply slot as `answer` says.
template <class M>
void answer_message(M& message, Answer answer) {
  std::visit([answer](auto& m) { answer_slot(m.reply, answer); }, body_of(message));
}
// An audio request has one slot beside its body instead of one in each alternative, so it can't go
// through the visiting template. Being no template, this overload is preferred.
void answer_message(AudioRequest& request, Answer answer) { answer_slot(request.reply, answer); }

using Seen = StudioHarness::Seen;

// The caller must hold the mutex of `seen`: the sequence number and the entry's place in the trace
// have to be taken together.
void note(Seen& seen, std::string what, char hold) {
  seen.trace.push_back(Traced{seen.next++, std::move(what), hold});
}

// "W" when the studio is write-held, "R" when read-held, "-" when free. Meaningful while the
// command waits for the engine that notes it (or emits the event). One probe at a time: two at
// once (the media layer's and WebRTC's, hearing of one push) would each find the other's trial
// hold and note a writer that is not there.
char hold_of(const StudioHandle& studio) {
  static std::mutex probing;
  std::lock_guard lock(probing);
  // A trial write succeeds when nobody holds the studio, and is released on return. If it fails
  // but a trial read succeeds, there are readers only; if both fail, there is a writer.
  if (auto w = studio->try_write()) return '-';
  if (auto r = studio->try_read()) return 'R';
  return 'W';
}

// Keeps the message in `messages`, then lets the engine's responder answer it, or else its
// script (a kept message's place is noted for release_kept). A message answered at once is let
// go again unless the harness keeps every message.
template <class M>
void keep_and_answer(Seen& seen, Engine engine, std::deque<M>& messages, const std::function<bool(M&)>& responder,
                     M message, bool keep) {
  // Stored before it is answered, so the responder and the tests see the same object. Adding to
  // the end of a deque leaves references to its elements valid, which keeps pointers handed out
  // earlier usable.
  messages.push_back(std::move(message));
  // The responder runs while `serve` holds the mutex of `seen`, so it must not call harness
  // members that lock it, such as `trace()` or `events()`. A message it takes stays stored even
  // when `keep` is false, as its slot may still be waiting.
  if (responder && responder(messages.back())) return;
  const Answer answer = seen.answers[static_cast<int>(engine)];
  // A position, not a pointer: the third stored message is noted as 2. It stays right because the
  // removal below takes away just the message added last.
  if (answer == Answer::Keep) seen.kept[static_cast<int>(engine)].push_back(messages.size() - 1);
  answer_message(messages.back(), answer);
  if (!keep && answer != Answer::Keep) messages.pop_back();
}

// A queue's receiving half, shared as the compositor's already is.
template <class Message>
std::shared_ptr<platform::runtime::MpscReceiver<Message>> shared(platform::runtime::MpscReceiver<Message> rx) {
  return std::make_shared<platform::runtime::MpscReceiver<Message>>(std::move(rx));
}

// Serves one engine's queue until it closes. Each message is probed for the studio hold,
// then noted as "<engine>:<Message>" and handed to `take` (which keeps it and may answer it)
// under the trace's lock. An engine that `reads_studio` read-locks the studio before that, as
// the real compositor does between its message passes: a command that awaited this answer
// under a write hold would wait forever here.
template <class Message, class Take>
boost::asio::awaitable<void> serve(std::shared_ptr<platform::runtime::MpscReceiver<Message>> rx, std::string engine,
                                   bool reads_studio, std::shared_ptr<Seen> seen, StudioHandle studio, Take take) {
  for (;;) {
    // An empty result means the queue has closed, which is how the destructor ends this task.
    auto next = co_await rx->receive();
    if (!next) break;
    // Probed before the read lock below. That lock waits for a writer to leave, so a later probe
    // would miss the write hold the message was sent under.
    const char hold = hold_of(studio);
    if (reads_studio) {
      auto frame = co_await studio->read();
      // Released at once: what matters is that the lock could be had, and a kept hold would
      // disturb the next command.
      frame.unlock();
    }
    // Taken after the round's last suspension point, so this thread mutex is not held across a
    // `co_await`.
    std::lock_guard lock(seen->mutex);
    // Noted before `take`, which moves the message away.
    note(*seen, engine + ":" + name_of(body_of(*next)), hold);
    take(*seen, std::move(*next));
  }
  // The count lets the destructor see that the tasks are done with the queues.
  std::lock_guard lock(seen->mutex);
  --seen->serving;
}

// The link of either join: on `executor`, with the harness's keys, a fixed token, `events` and
// `slot`, and no studio listener of its own (the document changes only through the commands;
// a test that wants a listener starts one).
Quorvinta::multiplayer::LinkContext harness_link(shared_lib::ws::ServiceEndpoint endpoint,
                                                 boost::asio::any_io_executor executor,
                                                 std::shared_ptr<sl::EventSink> events,
                                                 std::shared_ptr<Quorvinta::multiplayer::ListenerSlot> slot) {
  namespace mp = Quorvinta::multiplayer;
  mp::LinkContext link;
  link.executor = std::move(executor);
  link.endpoint = std::move(endpoint);
  link.keys = harness_client_keys();
  link.auth_token = [] { return shared_lib::Result<std::string>(std::string("auth")); };
  link.events = std::move(events);
  link.listener_slot = std::move(slot);
  link.start_listener = [](std::string studio_id, mp::SyncReceiver, mp::MultiplayerManager) {
    return mp::StudioListenerHandle(std::move(studio_id), [] {});
  };
  return link;
}

// Running out of time gives false and does not throw, so each caller decides whether that is a
// failure.
bool wait_for(const std::function<bool()>& condition) {
  return platform::shell::testing::wait_until(condition, std::chrono::duration_cast<std::chrono::milliseconds>(kDeadline));
}

}  // namespace

sl::StudioState test_document(const std::string& local_client_id) {
  sl::StudioState doc = sl::StudioState::new_default();
  const std::string scene = active_scene(doc);
  sl::ShapeSource shape;
  shape.id = "shape", shape.key = "k", shape.name = "Shape", shape.width = 200, shape.height = 100;
  doc.graph.sources.emplace("shape", sl::Source{shape});
  sl::TextSource text;
  text.id = "text", text.key = "k", text.name = "Text", text.text = "hello", text.font_size = 40;
  text.width = 400, text.height = 100;
  doc.graph.sources.emplace("text", sl::Source{text});
  sl::DevicesSource mic;
  mic.id = "mic", mic.key = "k", mic.name = "Mic", mic.client_id = local_client_id, mic.stream_id = "stream-mic";
  mic.audio = sl::AudioSourceData::make("mic-a");
  doc.graph.sources.emplace("mic", sl::Source{mic});
  // The node "shape_n" alone gets a position; the text and microphone nodes use default graphics
  // data, and "bare_n" has none.
  sl::GraphicsNodeData placed;
  placed.x = 100;
  placed.y = 100;
  doc.graph.insert_node(sl::Node{"shape_n", "k", "Shape", true, 0x300000u, "shape", scene, placed});
  doc.graph.insert_node(sl::Node{"text_n", "k", "Text", true, 0x200000u, "text", scene, sl::GraphicsNodeData{}});
  doc.graph.insert_node(sl::Node{"mic_n", "k", "Mic", true, 0x100000u, "mic", scene, sl::GraphicsNodeData{}});
  doc.graph.insert_node(sl::Node{"bare_n", "k", "Bare", true, 0x100001u, "shape", scene, std::nullopt});
  return doc;
}

std::string active_scene(const sl::StudioState& studio) { return studio.settings.active_scene_id; }

std::string document_json(const sl::StudioState& studio) { return json::to_value(studio).dump(); }

json::Value graph_error(ErrorCode code, std::string_view message, std::optional<std::string> id) {
  return ApplicationError(shared_lib::errors::GraphError::make(code, message, std::move(id))).into_invoke_error();
}

// The constructor takes the client id from one call and `harness_link` takes the keys from
// another, so repeated calls must agree. The inputs must therefore stay fixed.
Quorvinta::records::ClientKeys harness_client_keys() {
  return Quorvinta::records::derive_client_keys("private-key-for-tests-0123456789", "salt");
}

StudioHarness::StudioHarness(HarnessOptions options) : options_(std::move(options)) {
  // Done before the id is copied into the context, so that the commands and the service use the
  // same client id.
  if (options_.service) options_.local_client_id = harness_client_keys().client_id;
  auto register_commands = options_.register_commands;
  if (!register_commands) {
    register_commands = [](platform::shell::CommandTable& table) {
      register_studio_property_commands(table);
      register_studio_structure_commands(table);
    };
  }
  shell_ = std::make_unique<platform::shell::testing::RunningShell>(
      false, nullptr, "", [register_commands](platform::shell::Shell& shell) { register_commands(shell.commands()); });

  // The document is moved out of the options and lives in this lock from here on. The context, the
  // event listener and the serving tasks all share the lock.
  auto studio = std::make_shared<platform::runtime::RwLock<sl::StudioState>>(std::move(options_.document));
  // The listener captures shared pointers and copies, not `this`, so it doesn't depend on the
  // harness's own lifetime.
  sink_->listen(std::string(sl::kStudioEventName), [seen = seen_, studio, keep = options_.keep_event_payloads,
                                                     on_event = options_.on_event](std::string_view payload) {
    // Probed on the emitting thread, while the command that emits still has whatever hold it took.
    const char hold = hold_of(studio);
    {
      std::lock_guard lock(seen->mutex);
      note(*seen, "event", hold);
      if (keep) seen->events.emplace_back(payload);
    }
    // Called after the mutex is released, so the callback may itself read `trace()` or `events()`.
    if (on_event) on_event(payload);
  });
  if (options_.on_sent) {
    clients_.observe([on_sent = options_.on_sent](const Quorvinta::multiplayer::testing::SentMessage& message) {
      on_sent(message.body);
    });
  }

  context_ = std::make_shared<StudioCommandContext>();
  context_->studio = studio;
  context_->events = sink_;
  context_->local_client_id = options_.local_client_id;
  context_->shell = &shell();
  auto emitter = std::make_shared<shared_lib::media_stream::events::internal_events::MediaStreamEmitter>(sink_);
  // Subscribed before the context gets the emitter, so no event of a command is missed.
  media_subscription_.emplace(emitter->subscribe());
  context_->emitter = emitter;
  context_->blocking_pool = &runtime().blocking_pool();
  // The engine push records the monitored sources in the audio-engine settings.
  context_->audio_settings = Quorvinta::store::open_audio_engine_settings_store(shell());

  auto [gtx, grx] = graphics_engine::graphics_channel();
  // The harness keeps a share of this receiver beside the serving task's; the destructor lets it
  // go.
  compositor_rx_ = grx;
  context_->graphics = std::make_shared<graphics_engine::GraphicsSender>(std::move(gtx));
  auto [mtx, mrx] = platform::runtime::unbounded_channel<mse::MediaStreamCommand>();
  context_->media_stream_sender = std::make_shared<mse::Sender>(std::move(mtx));
  auto [wtx, wrx] = platform::runtime::unbounded_channel<wse::WebrtcCommand>();
  context_->webrtc_sender = std::make_shared<wse::Sender>(std::move(wtx));
  auto [atx, arx] = platform::runtime::unbounded_channel<AudioRequest>();
  auto audio_tx = std::make_shared<platform::runtime::MpscSender<AudioRequest>>(std::move(atx));
  context_->audio = [audio_tx](audio_engine::AudioMessageBody body) {
    // Each audio message gets a reply channel of its own; the sending half travels with the
    // message and the receiving half goes back to the command.
    auto [slot, receiver] = platform::runtime::oneshot<shared_lib::Result<void>>();
    // A closed queue drops the request, and with it the reply slot: the receiver sees it closed.
    auto refused = audio_tx->send(AudioRequest{std::move(body), std::move(slot)});
    (void)refused;
    // The move is needed: a structured binding is not moved implicitly on return.
    return std::move(receiver);
  };
  {
    std::lock_guard lock(seen_->mutex);
    // One for each `serve` spawned below, set before any of them can end and count down. Another
    // served queue must raise it, or the destructor would stop waiting too early.
    seen_->serving = 4;
  }
  const bool keep = options_.keep_engine_messages;
  // The compositor is the one engine served with `reads_studio` true.
  runtime().spawn(serve(grx, "compositor", true, seen_, studio, [keep](Seen& seen, graphics_engine::GraphicsMessage m) {
    keep_and_answer(seen, Engine::Compositor, seen.compositor, seen.compositor_responder, std::move(m), keep);
  }));
  runtime().spawn(serve(shared(std::move(mrx)), "media", false, seen_, studio, [keep](Seen& seen, mse::MediaStreamCommand m) {
    keep_and_answer(seen, Engine::Media, seen.media, seen.media_responder, std::move(m), keep);
  }));
  // The empty responder leaves audio messages to the script alone.
  runtime().spawn(serve(shared(std::move(arx)), "audio", false, seen_, studio, [keep](Seen& seen, AudioRequest request) {
    keep_and_answer(seen, Engine::Audio, seen.audio, {}, std::move(request), keep);
  }));
  // WebRTC commands are noted and perhaps stored, but get no answer and have no script.
  runtime().spawn(serve(shared(std::move(wrx)), "webrtc", false, seen_, studio, [keep](Seen& seen, wse::WebrtcCommand m) {
    if (keep) seen.webrtc.push_back(std::move(m));
  }));

  // A service wins over `join`: with both set, the scripted client is not used.
  if (options_.service) {
    join_service();
  } else if (options_.join) {
    join_link();
  }
  // Managed last, when the engines are being served and the link is up, so a command can use both
  // from the start.
  if (options_.manage) manage();
}

StudioHarness::~StudioHarness() {
  // The link flushes what it still has (briefly) and lets its client go.
  context_->multiplayer.close();
  // With a real service no scripted client was made, so this is true at once. Its result is
  // ignored, and teardown goes on after the deadline.
  wait_for([&] {
    for (const auto& client : clients_.made())
      if (!client->cancelled()) return false;
    return true;
  });
  // The engines' queues close with their senders; the serving tasks end.
  context_->graphics.reset();
  context_->media_stream_sender.reset();
  context_->webrtc_sender.reset();
  // This function owns the audio queue's sender, so clearing it closes that queue.
  context_->audio = nullptr;
  compositor_rx_.reset();
  // The tasks must end before the shell stops, because its runtime carries them. A sender still
  // held elsewhere would keep its queue open and use up the whole wait.
  wait_for([&] {
    std::lock_guard lock(seen_->mutex);
    return seen_->serving == 0;
  });
  shell_->stop();
}

// Plays the service's side of joining by hand: it waits for the link to make its client, reports
// the connection and client id, then delivers the document the link waits for. Throws if the link
// makes no client, or joins late or with an error.
void StudioHarness::join_link() {
  namespace mp = Quorvinta::multiplayer;
  mp::LinkContext link = harness_link(shared_lib::ws::ServiceEndpoint{"https://collab.invalid", std::nullopt},
                                      runtime().executor(), sink_, context_->listener_slot);
  link.tell_webrtc = [](std::string, shared_lib::ws::AuthTokenSource) -> boost::asio::awaitable<shared_lib::Result<void>> {
    co_return shared_lib::Result<void>();
  };
  link.make_client = clients_.factory();
  link.flush_timeout = std::chrono::milliseconds(200);
  // A copy, because the same link is passed to `connect` below.
  context_->link = link;

  auto manager = context_->multiplayer;
  auto done = std::make_shared<std::promise<shared_lib::Result<void>>>();
  auto joined = done->get_future();
  // The lambda captures nothing and takes what it needs as parameters. Parameters are copied into
  // the coroutine's frame, while captures would die with the temporary lambda at the end of this
  // statement.
  runtime().spawn([](mp::MultiplayerManager manager, mp::LinkContext link,
                     std::shared_ptr<std::promise<shared_lib::Result<void>>> done) -> boost::asio::awaitable<void> {
    auto connecting = manager.connect(std::move(link), "studio-1");
    // Spawned instead of blocked on: connecting finishes after the handler calls below, which this
    // thread has to make.
    done->set_value(co_await std::move(connecting));
  }(manager, link, done));
  if (!wait_for([&] { return !clients_.made().empty(); })) throw std::runtime_error("the link made no client");
  link_ = clients_.last();
  link_->set_status(shared_lib::ws::WsStatus::Connected);
  auto* handler = link_->handler();
  runtime().block_on(handler->on_client_id(context_->local_client_id));
  runtime().block_on(handler->on_connected());
  // The read guard is a temporary that ends with this statement, so the handler below doesn't run
  // under a studio hold.
  sl::StudioState copy = *runtime().block_on(context_->studio->read());
  runtime().block_on(handler->on_message(
      shared_lib::ws::Message<mp::IncomingMessage>{"s0", mp::IncomingMessage{std::move(copy)}}));
  if (joined.wait_for(kDeadline) != std::future_status::ready) throw std::runtime_error("the link did not join");
  auto result = joined.get();
  if (!result) throw std::runtime_error("the link did not join: " + result.error().to_string());
  // What the link said while joining (this client's own record) is not the commands'.
  sent_before_ = link_->sent().size();
}

void StudioHarness::join_service() {
  // No listener: the document changes only through the commands, so what they share must
  // reproduce it elsewhere by itself.
  auto link = harness_link(*options_.service, runtime().executor(), sink_, context_->listener_slot);
  link.adjust_config = [](shared_lib::ws::WsConfig& config) {
    config.reconnect_base = 5;
    config.reconnect_max = 50;
  };
  context_->link = link;
  auto manager = context_->multiplayer;
  // Blocking is fine here, unlike in `join_link`, because the real service answers and this thread
  // has no part to play.
  auto joined = runtime().block_on(manager.connect(std::move(link), "studio-1"));
  if (!joined) throw std::runtime_error("the link did not join: " + joined.error().to_string());
}

void StudioHarness::manage() {
  // A repeated call does nothing, so a test may call this even when the constructor already has.
  if (managed_) return;
  managed_ = true;
  shell().manage(context_);
}

Reply StudioHarness::invoke(std::string name, std::string_view body_json) {
  auto body = json::Value::parse(body_json);
  // A malformed body is a mistake in the test, so it throws before any command runs instead of
  // giving a failed reply.
  if (!body) throw std::invalid_argument("the test's body is not JSON: " + std::string(body_json));
  return invoke_body(std::move(name), std::move(*body));
}

Reply StudioHarness::invoke_body(std::string name, platform::shell::Body body) {
  auto pending = invoke_async(std::move(name), std::move(body));
  // The command isn't cancelled. It may still finish later, and its answer then goes to a promise
  // nobody reads.
  if (pending.wait_for(kDeadline) != std::future_status::ready) return Reply{false, json::Value("no answer")};
  return pending.get();
}

std::future<Reply> StudioHarness::invoke_async(std::string name, platform::shell::Body body) {
  // Shared with the coroutine, so the promise lives until the answer is set, even if the caller
  // has dropped the future.
  auto promise = std::make_shared<std::promise<Reply>>();
  auto future = promise->get_future();
  auto* shell = &this->shell();
  // Parameters instead of captures, for the same reason as in `join_link`: the coroutine outlives
  // the lambda object.
  runtime().spawn([](platform::shell::Shell* shell, std::string name, platform::shell::Body body,
                     std::shared_ptr<std::promise<Reply>> promise) -> boost::asio::awaitable<void> {
    auto invoking = shell->invoke(std::move(name), std::move(body));
    promise->set_value(co_await std::move(invoking));
  }(shell, std::move(name), std::move(body), promise));
  return future;
}

// Copies the whole document under a brief read hold and blocks the calling thread until it gets
// it.
sl::StudioState StudioHarness::document() { return *runtime().block_on(context_->studio->read()); }

void StudioHarness::edit(const std::function<void(sl::StudioState&)>& edit) {
  auto guard = runtime().block_on(context_->studio->write());
  // Runs on the calling thread with the write hold kept, so calling `document()` or `edit()` from
  // inside the callback would wait for ever.
  edit(*guard);
}

std::vector<std::string> StudioHarness::events() {
  std::lock_guard lock(seen_->mutex);
  return seen_->events;
}

std::vector<Traced> StudioHarness::trace() {
  std::lock_guard lock(seen_->mutex);
  return seen_->trace;
}

std::string StudioHarness::trace_text(WebrtcNotes webrtc) {
  std::string out;
  for (const auto& t : trace()) {
    // Skipped before the separator is added, so a left-out entry leaves no double or leading
    // space.
    if (webrtc == WebrtcNotes::Left && t.what.starts_with("webrtc:")) continue;
    if (!out.empty()) out += ' ';
    out += t.what + "@" + t.hold;
  }
  return out;
}

std::vector<Quorvinta::multiplayer::OutgoingMessage> StudioHarness::sent_messages() {
  std::vector<Quorvinta::multiplayer::OutgoingMessage> out;
  // The joining messages are skipped across the clients in turn. With `sent_before_` at 1 and a
  // first client that sent 3 messages, its last 2 are returned, then everything from later
  // clients.
  std::size_t skip = sent_before_;
  for (const auto& client : clients_.made()) {
    for (auto& message : client->sent()) {
      if (skip > 0) {
        --skip;
        continue;
      }
      out.push_back(std::move(message.body));
    }
  }
  return out;
}

std::vector<sl::StateChange> StudioHarness::records() {
  std::vector<sl::StateChange> out;
  // The list is this call's own copy, so records can be moved out of it. Messages of other kinds
  // are passed over.
  for (auto& message : sent_messages())
    if (auto* change = std::get_if<sl::StateChange>(&message.value)) out.push_back(std::move(*change));
  return out;
}

std::vector<sl::StateChange> StudioHarness::wait_records(std::size_t n) {
  // The result is ignored: after the deadline the caller gets fewer than `n` records and must
  // check the count.
  wait_for([&] { return records().size() >= n; });
  return records();
}

std::size_t StudioHarness::queued_on_link() const { return context_->multiplayer.pending_count(); }

void StudioHarness::script(Engine engine, Answer answer) {
  std::lock_guard lock(seen_->mutex);
  // Affects messages taken up from now on; those already kept wait for `release_kept`.
  seen_->answers[static_cast<int>(engine)] = answer;
}

// The new script and the answers to kept messages happen under one lock, so no message can slip in
// between and be left waiting.
void StudioHarness::release_kept(Engine engine) {
  std::lock_guard lock(seen_->mutex);
  const int e = static_cast<int>(engine);
  seen_->answers[e] = Answer::Ok;
  for (const std::size_t at : seen_->kept[e]) {
    switch (engine) {
      case Engine::Compositor: answer_message(seen_->compositor[at], Answer::Ok); break;
      case Engine::Media: answer_message(seen_->media[at], Answer::Ok); break;
      case Engine::Audio: answer_message(seen_->audio[at], Answer::Ok); break;
    }
  }
  // Cleared so that a second call doesn't answer the same slots again. The messages themselves
  // stay stored for the tests.
  seen_->kept[e].clear();
}

void StudioHarness::on_compositor(std::function<bool(graphics_engine::GraphicsMessage&)> responder) {
  std::lock_guard lock(seen_->mutex);
  seen_->compositor_responder = std::move(responder);
}

void StudioHarness::on_media(std::function<bool(mse::MediaStreamCommand&)> responder) {
  std::lock_guard lock(seen_->mutex);
  seen_->media_responder = std::move(responder);
}

void StudioHarness::close(Engine engine) {
  switch (engine) {
    case Engine::Compositor:
      // The sender is taken from a temporary pair whose receiver dies with this statement, so
      // later sends find a closed queue. The old sender is let go here too.
      context_->graphics = std::make_shared<graphics_engine::GraphicsSender>(graphics_engine::graphics_channel().first);
      break;
    case Engine::Media: {
      auto [tx, rx] = platform::runtime::unbounded_channel<mse::MediaStreamCommand>();
      // The receiver `rx` goes out of scope with this block, which closes the new queue.
      context_->media_stream_sender = std::make_shared<mse::Sender>(std::move(tx));
    } break;
    case Engine::Audio:
      context_->audio = [](audio_engine::AudioMessageBody) {
        // The slot is destroyed on return, so the command gets a receiver that is already closed.
        auto [slot, receiver] = platform::runtime::oneshot<shared_lib::Result<void>>();
        return std::move(receiver);
      };
      break;
  }
}

// Matches by prefix and counts entries already in the trace: "media:" is satisfied by any media
// message noted so far, even one from an earlier command.
bool StudioHarness::wait_traced(std::string_view what) {
  return wait_for([&] {
    for (const auto& t : trace())
      if (t.what.starts_with(what)) return true;
    return false;
  });
}

std::vector<shared_lib::media_stream::events::internal_events::InternalMediaStreamEvent> StudioHarness::media_events() {
  // The lock covers both the draining and the list. Events taken from the subscription are gone
  // from it, so they are collected in `media_events_` and each call returns the full history.
  std::lock_guard lock(media_events_mutex_);
  while (auto next = media_subscription_->try_receive()) media_events_.push_back(std::move(*next));
  return media_events_;
}

char StudioHarness::hold_now() const { return hold_of(context_->studio); }

}  // namespace Quorvinta::commands::studio::testing
