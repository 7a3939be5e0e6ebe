/*
 * Turns a list of named steps into a running application: each step is a coroutine that reads
 * parts earlier steps left in the shared AppState and stores its own there. The order carries the
 * dependencies: the session step supplies the keys the media layer needs, and the media layer
 * supplies the senders and emitter that the compositor, audio engine and recorder take. A step
 * that succeeds and has a release is recorded in `built`, and that record alone decides what a
 * failed start-up or an exit tears down. The finished state is then flattened into a command
 * context, whose link can join the solo studio. Two mutex-guarded globals sit outside the state:
 * the shell that runs the page host's main-thread work, and the name of the step being built.
 */
#include "Quorvinta/app/app_state.hpp"

#include "graphics_engine/graphics_engine_state/start_up.hpp"
#include "graphics_engine/source_textures.hpp"
#include "graphics_engine/window.hpp"
#include "Quorvinta/app/studio_listener.hpp"
#include "Quorvinta/commands/studio/utils.hpp"
#include "Quorvinta/store/local_sources.hpp"
#include "Quorvinta/system/monitor.hpp"
#include "platform/log/log.hpp"
#include "shared_lib/browser/engine.hpp"
#include "shared_lib/browser/helper_host.hpp"
#include "shared_lib/errors/report.hpp"
#include "shared_lib/gst/init.hpp"
#include "shared_lib/system/screen_stream.hpp"
#include "shared_lib/webrtc/webrtc_manager.hpp"

#include <filesystem>
#include <glib.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

namespace Quorvinta::app {

namespace ms = shared_lib::media_stream;
namespace studio = shared_lib::studio;
using shared_lib::errors::ErrorCode;

namespace {

spdlog::logger& logger() { return platform::log::get("Quorvinta::app"); }

// Opens a settings store just for this read and drops it on return. The theme step runs before the
// media layer step, which is where the run's own settings store is put into the state.
store::ThemeMode stored_theme(platform::shell::Shell& shell) {
  auto settings = store::open_app_settings_store(shell);
  return store::get_theme_mode(*settings);
}

// The media layer's hooks from the layers above it: the WebRTC manager as its tickable, the
// texture streams' publication, and what this client's user set for its own sources.
ms::MediaStreamManagerOptions media_options(store::StorePtr settings) {
  ms::MediaStreamManagerOptions options;
  // The hooks capture the store pointer by value, so the settings stay alive as long as the media
  // layer keeps these callbacks, and a lookup reads what the store holds at that moment.
  options.local.page_url = [settings](const std::string& id) { return store::local_page_url(*settings, id); };
  options.local.file_path = [settings](const std::string& id) { return store::local_file_path(*settings, id); };
  options.local.capture = [settings](const studio::Source& source) {
    return store::is_local_capture(*settings, source);
  };
  // Called with the receiving end of the command queue, which is moved into the manager. The
  // manager in turn is moved into the tickable, so whoever holds the tickable owns both.
  options.webrtc = [](const shared_lib::utils::ClientKeys& keys, ms::WebrtcReceiver commands) -> ms::ManagerTickablePtr {
    shared_lib::webrtc::WebrtcManagerOptions webrtc_options;
    webrtc_options.client_id = keys.client_id;
    webrtc_options.client_id_private_key = keys.client_id_private_key;
    auto manager = std::make_unique<shared_lib::webrtc::WebrtcManager>(std::move(webrtc_options), std::move(commands));
    return std::make_shared<shared_lib::webrtc::WebrtcTickable<ms::MediaStreamManagerState>>(std::move(manager));
  };
  // The track description gets the pipeline as a weak handle, so publishing a stream is not what
  // keeps its pipeline alive. Key and stream id are copied in because they arrive as references
  // that may end with the call.
  options.publish_texture_stream = [](const ms::events::webrtc_events::Sender& sender, const ms::MediaTrackKey& key,
                                      const std::string& stream_id,
                                      shared_lib::gst::pipeline::WeakGstreamerPipeline pipeline, std::string channel) {
    auto track = std::make_shared<ms::events::webrtc_events::TrackDescription>();
    track->resources.video = std::make_shared<shared_lib::webrtc::PublisherVideoResources>(
        shared_lib::webrtc::PublisherVideoResources{std::move(pipeline), std::move(channel)});
    track->resources.key = key;
    track->resources.stream_id = stream_id;
    ms::events::webrtc_events::send_webrtc_command_sync(sender, ms::events::webrtc_events::PublishTrack{std::move(track)});
  };
  // This computer's displays and windows, with their sound.
  options.screen_builder = shared_lib::system::screen_stream_builder();
  return options;
}

boost::asio::awaitable<Result<void>> real_media_framework(platform::shell::Shell& shell, std::string directory) {
  auto init = [dir = std::move(directory)] { return shared_lib::gst::init_media_framework(dir); };
  auto starting = shell.runtime().run_blocking(std::move(init));
  auto started = co_await std::move(starting);
  // A failure shows later, at the first pipeline.
  if (!started)
    shared_lib::errors::log_error(logger(), spdlog::level::warn, "no media framework", "Media framework did not start",
                                  started.error());
  // The step reports success even when the framework did not start, so the start-up goes on to the
  // page host.
  co_return Result<void>{};
}

// The shell whose main thread runs the page host's work: the pump ticks on a loop of its own
// that outlives the shell, so the shell is let go before it is destroyed.
std::mutex runner_mutex;
// Guarded by runner_mutex. Set by the page host step and cleared by detach_main_thread_runner;
// while it is null, closures are refused.
platform::shell::Shell* runner_shell = nullptr;

boost::asio::awaitable<Result<void>> real_browser_engine(platform::shell::Shell& shell,
                                                         shared_lib::browser::engine::StartOptions options) {
  options.cache_dir = (shell.dirs().cache / "Browser").string();
  {
    // Set before the options reach the engine, so a closure submitted during its initialization
    // already finds a shell to run on.
    std::lock_guard lock(runner_mutex);
    runner_shell = &shell;
  }
  // Returns whether the closure was accepted. With no shell it returns false and the closure does
  // not run; on the main thread the closure runs at once; from another thread it is queued.
  options.main_thread = [](shared_lib::browser::engine::Closure closure) {
    std::unique_lock lock(runner_mutex);
    if (runner_shell == nullptr) return false;
    if (runner_shell->main_thread().on_main_thread()) {
      // The mutex is not recursive. Running the closure with it held would deadlock as soon as the
      // closure submitted more work here or detached the runner.
      lock.unlock();
      closure();
      return true;
    }
    // Posted with the lock still held: detach_main_thread_runner has to wait for this call to
    // return, so the shell cannot be let go halfway through a post.
    return runner_shell->main_thread().post(std::move(closure));
  };
  auto starting = shared_lib::browser::engine::initialize_engine(shell.runtime().executor(), std::move(options));
  co_return co_await std::move(starting);
}

boost::asio::awaitable<Result<void>> real_theme(platform::shell::Shell& shell, AppState&) {
  shell.set_theme(store::shell_theme(stored_theme(shell)));
  co_return Result<void>{};
}

// The session's key (kept by the Secret Service), its store and this client's keys.
boost::asio::awaitable<Result<void>> real_session(platform::shell::Shell& shell, AppState& state) {
  // The key lookup can block on the Secret Service, so it runs on the blocking pool and not on an
  // executor thread. The store needs the resulting cipher, and the client keys are read from that
  // store, which fixes the order of these lines.
  auto key_lookup = shell.runtime().run_blocking([] { return store::load_or_create_session_key(); });
  auto key = co_await std::move(key_lookup);
  state.session_store = store::open_session_store(shell, key.cipher);
  state.client_keys = store::load_or_create_client_keys(*state.session_store);
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> real_studio(platform::shell::Shell&, AppState& state) {
  // This one lock-guarded document is what the compositor, the audio engine and the command
  // context later share; they copy the pointer, not the document.
  state.studio = std::make_shared<platform::runtime::RwLock<studio::StudioState>>(studio::StudioState::new_default());
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> real_media_services(platform::shell::Shell& shell, AppState& state) {
  auto sink = std::make_shared<graphics_engine::ShellEventSink>(shell);
  // The run's one settings store: the commands keep the user's choices where the media layer reads them.
  if (!state.app_settings_store) state.app_settings_store = store::open_app_settings_store(shell);
  auto creating =
      ms::MediaStreamManager::create(std::move(sink), state.client_keys, media_options(state.app_settings_store));
  auto created = co_await std::move(creating);
  // On an error `state.media` stays unset. That fits the release rule: a failed step is not
  // recorded, so release_media is not called on a null pointer.
  if (!created) co_return std::move(created).error();
  state.media = std::make_shared<ms::MediaStreamManager>(std::move(*created));
  co_return Result<void>{};
}

// The compositor's assets: kept under the data folder, uploaded with this session's token.
std::shared_ptr<graphics_engine::assets::AssetContext> asset_context(platform::shell::Shell& shell,
                                                                     const AppState& state) {
  auto assets = std::make_shared<graphics_engine::assets::AssetContext>();
  assets->assets_dir = shell.dirs().data / "assets";
  assets->blocking_pool = &shell.runtime().blocking_pool();
  // The provider holds the session store weakly, so the assets do not prolong its life. Once the
  // store is gone, a request for a token gets the "Missing auth token" error.
  std::weak_ptr<store::SharedStore> session = state.session_store;
  assets->auth_token_provider = [session]() -> Result<std::string> {
    auto store = session.lock();
    if (!store) return ApplicationError::generic(ErrorCode::Error, "Missing auth token");
    return store::require_auth_token(*store);
  };
  if (state.service.endpoint) {
    assets->service_host = state.service.endpoint->host();
    assets->http.extra_ca_file = state.service.endpoint->extra_ca_file;
  }
  return assets;
}

boost::asio::awaitable<Result<void>> real_graphics(platform::shell::Shell& shell, AppState& state) {
  state.assets = asset_context(shell, state);
  auto [sender, receiver] = graphics_engine::graphics_channel();
  graphics_engine::StartUpConfig config;
  // Looks for the window labelled "main". If none matches, window_config keeps its default; if
  // several did, the last one would win.
  for (const auto& window : shell.config().windows) {
    if (window.label == kMainWindow) config.window_config = window;
  }
  config.app = &shell;
  // Dereferences `state.media`, so the media layer step must have succeeded before this one.
  config.media = graphics_engine::MediaEventsHandle{*state.media->media_stream_sender, state.media->emitter};
  config.studio = state.studio;
  config.assets = state.assets;
  config.message_receiver = receiver;
  // The sender is copied here and the original moved into GraphicsParts further down. Both ends
  // feed the same queue, and the copy has to come first.
  config.message_sender = sender;
  config.frame_sink = graphics_engine::window::surface_frame_sink(shell, std::string(kMainWindow));
  auto creating = graphics_engine::GraphicsEngine::create(std::move(config));
  auto created = co_await std::move(creating);
  if (!created) co_return std::move(created).error();

  auto parts = std::make_shared<GraphicsParts>(
      GraphicsParts{std::move(*created), nullptr, std::make_shared<graphics_engine::GraphicsSender>(std::move(sender))});
  // The loop starts as null in the parts and is made once the started engine has its place there.
  // The engine and the input handler are registered now, but the loop is not started until the
  // last step, "compositor loop".
  parts->loop = graphics_engine::make_engine_loop(parts->started, kFramesPerSecond);
  auto registering = parts->loop->register_tickable(parts->started.engine);
  co_await std::move(registering);
  auto input = std::make_shared<graphics_engine::InputHandler>(
      graphics_engine::InputWindow{&shell, std::string(kMainWindow)}, shell.runtime().executor());
  auto registering_input = parts->loop->register_tickable(std::move(input));
  co_await std::move(registering_input);
  state.graphics = std::move(parts);

  // The text sources' fonts load in the background; a reader meanwhile waits for them.
  graphics_engine::source_textures::SharedFontSystem fonts;
  {
    // The read lock lasts only for this block, long enough to copy the font system's handle, so it
    // is not held while the fonts load.
    auto engine_state = co_await state.graphics->started.state->read();
    fonts = engine_state->font_system;
  }
  // The handle is passed as a parameter, not captured: parameters are moved into the coroutine's
  // frame, while the lambda object itself is gone once this statement ends and its captures would
  // dangle.
  shell.runtime().spawn([](graphics_engine::source_textures::SharedFontSystem slot) -> boost::asio::awaitable<void> {
    auto loading = graphics_engine::source_textures::get_font_system(std::move(slot));
    auto guard = co_await std::move(loading);
  }(std::move(fonts)));
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> real_audio(platform::shell::Shell& shell, AppState& state) {
  state.audio_engine_settings_store = store::open_audio_engine_settings_store(shell);
  audio_engine::MediaEvents events{state.media->media_stream_sender, {}};
  auto creating = audio_engine::AudioEngine::create(std::move(events), state.studio, state.media->emitter);
  auto created = co_await std::move(creating);
  if (!created) co_return std::move(created).error();
  state.audio_engine = std::move(*created);
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> real_recorder(platform::shell::Shell&, AppState& state) {
  namespace mt = shared_lib::media_types;
  mt::AudioSettings audio{mt::AudioCodec::Raw, 48000, 2, 128000, mt::AudioLayout::Interleaved, mt::SampleFormat::F32LE,
                          std::nullopt};
  mt::VideoSettings video{mt::VideoCodec::Raw, 1920, 1080, 30.0, 8000, mt::PixelFormat::Bgra, std::nullopt};
  auto creating = ::recorder::Recorder::create(::recorder::RecorderContext{state.media->emitter}, audio, video);
  auto created = co_await std::move(creating);
  if (!created) co_return std::move(created).error();
  // Commands and release_recorder reach the recorder through this slot, so the teardown can empty
  // it while the slot itself stays valid for those holding it.
  state.recorder = std::make_shared<commands::recorder::RecorderSlot>(std::move(*created));
  co_return Result<void>{};
}

// Without a display there is no window to find.
boost::asio::awaitable<Result<void>> real_main_window(platform::shell::Shell& shell, AppState&) {
  // With a display, a label list without "main" ends the start-up with NotFound; the audio engine,
  // the compositor and the media layer built before it are then released.
  auto labels = shell.window_labels();
  if (shell.has_display() && std::find(labels.begin(), labels.end(), kMainWindow) == labels.end()) {
    co_return ApplicationError::generic(ErrorCode::NotFound, "Main window not found");
  }
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> real_system_info(platform::shell::Shell&, AppState& state) {
  state.system_info = capture_system_info();
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> real_monitor(platform::shell::Shell& shell, AppState& state) {
  Quorvinta::system::monitor::Options options;
  options.trace_url = state.service.trace_url;
  if (state.service.endpoint) options.extra_ca_file = state.service.endpoint->extra_ca_file;
  // Spawned and not awaited: the step is done at once, and the monitor keeps using the shell by
  // reference for as long as it runs.
  shell.runtime().spawn(Quorvinta::system::monitor::run(shell, std::move(options)));
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> real_start(platform::shell::Shell&, AppState& state) {
  // This step has no release of its own. Stopping the loop belongs to the compositor's release,
  // which therefore also runs when this start fails.
  auto starting = state.graphics->loop->start(true);
  co_return co_await std::move(starting);
}

// The releases. Pipelines go to Null as their owners let go of them; each field stays set (the
// commands may still read it), the parts going with the state.
boost::asio::awaitable<void> release_recorder(AppState& state) {
  // The write lock is held across the whole teardown, so a command that wants the recorder waits
  // and then finds the slot empty.
  auto slot = co_await state.recorder->write();
  if (!*slot) co_return;
  auto destroying = (*slot)->destroy();
  auto destroyed = co_await std::move(destroying);
  if (!destroyed)
    shared_lib::errors::log_error(logger(), spdlog::level::err, "failed recorder teardown", "Error destroying recorder",
                                  destroyed.error());
  // Reached after a failed destroy as well: the error is logged and the recorder dropped anyway,
  // so a second release would return at the empty check.
  slot->reset();
}

boost::asio::awaitable<void> release_audio(AppState& state) {
  auto destroying = state.audio_engine->destroy();
  co_await std::move(destroying);
}

boost::asio::awaitable<void> release_graphics(AppState& state) {
  auto stopping = state.graphics->stop_loop();
  co_await std::move(stopping);
  platform::log::get("graphics_engine::graphics_engine").info("Engine {} destroyed", state.graphics->started.engine->name);
}

// The media layer's loop emits through the shell: it ends after the engines, before the shell.
boost::asio::awaitable<void> release_media(AppState& state) {
  auto stopping = state.media->app_loop->stop();
  co_await std::move(stopping);
}

// The WebRTC manager learns the studio the link joins on the service, and how to get tokens.
boost::asio::awaitable<Result<void>> tell_webrtc_joined(std::shared_ptr<ms::events::webrtc_events::Sender> sender,
                                                        std::string studio_id, shared_lib::ws::AuthTokenSource auth) {
  namespace wse = ms::events::webrtc_events;
  // The slot travels inside the command and the manager answers through it, so the link's join can
  // wait on the outcome. Sender and studio id are taken by value because this coroutine may
  // outlive the caller's copies.
  auto [slot, reply] = ms::events::reply_slot<void>();
  auto telling = wse::send_webrtc_command(*sender, wse::StudioJoined{std::move(studio_id), std::move(auth), std::move(slot)},
                                          std::move(reply));
  co_return co_await std::move(telling);
}

std::string elapsed_text(std::chrono::steady_clock::duration elapsed) {
  // Fixed to six decimals: 1500 ms is written as "1.500000s".
  return fmt::format("{:.6f}s", std::chrono::duration<double>(elapsed).count());
}

}  // namespace

void detach_main_thread_runner() {
  std::lock_guard lock(runner_mutex);
  runner_shell = nullptr;
}

void GraphicsParts::resize(std::uint32_t width, std::uint32_t height) const {
  // The mutex is held through a shared pointer, which lets this const method lock it.
  std::lock_guard lock(*sender_mutex);
  auto reply = sender->resize(width, height);
  (void)reply;
}

boost::asio::awaitable<void> GraphicsParts::stop_loop() const {
  auto stopping = loop->stop();
  co_await std::move(stopping);
}

// The lambdas copy `media_dir` and `browser`, since the steps run after this function has
// returned. Moving an entry changes both what it can rely on and when it is released: with
// everything built, the releases run recorder, audio engine, compositor, media layer.
StartUpSteps real_steps(std::string media_dir, shared_lib::browser::engine::StartOptions browser) {
  return {
      {"media framework",
       [media_dir](platform::shell::Shell& shell, AppState&) { return real_media_framework(shell, media_dir); },
       {}},
      {"page host", [browser](platform::shell::Shell& shell, AppState&) { return real_browser_engine(shell, browser); },
       {}},
      {"theme", real_theme, {}},
      {"session", real_session, {}},
      {"studio", real_studio, {}},
      {"media layer", real_media_services, release_media},
      {"compositor", real_graphics, release_graphics},
      {"audio engine", real_audio, release_audio},
      {"main window", real_main_window, {}},
      {"recorder", real_recorder, release_recorder},
      {"system information", real_system_info, {}},
      {"system monitor", real_monitor, {}},
      {"compositor loop", real_start, {}},
  };
}

boost::asio::awaitable<void> release_built(AppState& state) {
  while (!state.built.empty()) {
    // The entry is moved out and popped before its release is awaited, so a step is released at
    // most once, and the callable stays alive in this frame until the release ends. With media
    // layer, compositor and audio engine built, the audio engine goes first and the media layer
    // last.
    auto built = std::move(state.built.back());
    state.built.pop_back();
    auto releasing = built.release(state);
    co_await std::move(releasing);
  }
}

// Traced: for {"C", "de_DE.UTF-8", "de"}, "C" is skipped, "de_DE.UTF-8" is cut at the dot to
// "de_DE" and returned as "de-DE"; "de" is not looked at. A name without codeset or modifier is
// kept whole, and one that is nothing but a codeset is skipped.
std::string locale_from_languages(const std::vector<std::string>& languages) {
  for (const auto& name : languages) {
    if (name.empty() || name == "C" || name == "POSIX" || name.starts_with("C.")) continue;
    std::string tag = name.substr(0, name.find_first_of(".@"));
    if (tag.empty()) continue;
    for (auto& c : tag) {
      if (c == '_') c = '-';
    }
    return tag;
  }
  return "en-US";
}

SystemInfo capture_system_info() {
  std::vector<std::string> languages;
  // GLib owns this null-terminated array, so the names are copied and nothing is freed. The list
  // ends with "C", which is why locale_from_languages has to pass over it.
  for (const gchar* const* name = g_get_language_names(); name != nullptr && *name != nullptr; ++name) {
    languages.emplace_back(*name);
  }
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // tm_gmtoff counts seconds east of UTC with daylight saving included: two hours ahead gives
  // 7200, five hours behind gives -18000. It is taken once, so a later clock change does not alter
  // it.
  return SystemInfo{locale_from_languages(languages), "Unsupported", static_cast<std::int32_t>(local.tm_gmtoff)};
}

// Parts that a shortened list of steps did not build are tested for null and leave their context
// fields at the defaults. The context keeps raw pointers to the shell and its blocking pool, so
// the shell has to outlive it.
std::shared_ptr<commands::studio::StudioCommandContext> make_studio_command_context(platform::shell::Shell& shell,
                                                                                  const AppState& state) {
  auto context = std::make_shared<commands::studio::StudioCommandContext>();
  context->studio = state.studio;
  context->events = std::make_shared<graphics_engine::ShellEventSink>(shell);
  context->multiplayer = state.multiplayer;
  context->link.executor = shell.runtime().executor();
  if (state.service.endpoint) context->link.endpoint = *state.service.endpoint;
  context->link.keys = state.client_keys;
  std::weak_ptr<store::SharedStore> session = state.session_store;
  context->link.auth_token = [session]() -> Result<std::string> {
    auto store = session.lock();
    if (!store) return ApplicationError::generic(ErrorCode::Error, "Missing auth token");
    return store::require_auth_token(*store);
  };
  context->link.events = context->events;
  context->link.listener_slot = state.studio_listener;
  platform::shell::Shell* app = &shell;
  context->link.start_listener = [app](std::string studio_id, Quorvinta::multiplayer::SyncReceiver sync,
                                       Quorvinta::multiplayer::MultiplayerManager) {
    return studio_listener::start(*app, std::move(studio_id), std::move(sync));
  };
  context->resource_dir = std::filesystem::path(QUORVINTA_INSTALL_PREFIX) / "share" / "quorvinta";
  if (state.graphics) context->graphics = state.graphics->sender;
  if (state.media) {
    context->webrtc_sender = state.media->webrtc_sender;
    context->media_stream_sender = state.media->media_stream_sender;
    context->emitter = state.media->emitter;
    context->device_manager_sender = state.media->device_manager_sender;
    context->link.tell_webrtc = [sender = state.media->webrtc_sender](std::string studio_id,
                                                                      shared_lib::ws::AuthTokenSource auth) {
      return tell_webrtc_joined(sender, std::move(studio_id), std::move(auth));
    };
  }
  if (state.audio_engine) {
    // Held weakly so that the context does not keep the engine alive past the state. A message
    // sent after that gets a receiver whose slot is already destroyed, so the waiting command
    // hears of it and does not hang.
    std::weak_ptr<audio_engine::AudioEngine> engine = state.audio_engine;
    context->audio = [engine](audio_engine::AudioMessageBody body) {
      if (auto running = engine.lock()) return running->send_message(std::move(body));
      // The engine is gone: the reply slot closes unanswered.
      auto [slot, receiver] = platform::runtime::oneshot<Result<void>>();
      return std::move(receiver);
    };
  }
  context->audio_settings = state.audio_engine_settings_store;
  context->local_client_id = state.client_keys.client_id;
  context->blocking_pool = &shell.runtime().blocking_pool();
  context->shell = &shell;
  context->listener_slot = state.studio_listener;
  context->session_store = state.session_store;
  // Must come before `local_record` is set: that lambda copies the settings pointer when it is
  // created, not when it is called.
  if (state.app_settings_store) context->settings_store = state.app_settings_store;
  // The link holds documents to the user's picks and keeps the record following its copy.
  context->link.local_record = [settings = context->settings_store](
                                   const std::function<bool(Quorvinta::records::LocalSourcesV1&)>& change) {
    // A failed write is only logged; the link is not told and carries on.
    if (auto kept = store::edit_local_sources(*settings, change); !kept) {
      shared_lib::errors::log_error(logger(), spdlog::level::warn, "failed local record",
                                    "The local record of this client's sources was not updated", kept.error());
    }
  };
  return context;
}

boost::asio::awaitable<Result<void>> join_solo_studio(std::shared_ptr<commands::studio::StudioCommandContext> context) {
  auto joining = context->multiplayer.connect(context->link, std::string(kSoloStudioId));
  auto joined = co_await std::move(joining);
  if (!joined) co_return joined;
  // The engines have seen nothing of the document yet: all of it, as added.
  studio::StudioDiff everything;
  {
    // The guard lives in this block only, so the graph is turned into a diff under the read lock
    // and the lock is free again before the diff is pushed to the engines.
    auto reading = context->studio->read();
    auto document = co_await std::move(reading);
    everything = studio::StudioDiff::from_added_graph(document->graph);
  }
  auto pushing = commands::studio::utils::apply_studio_diff({}, {}, {}, {}, *context, std::move(everything));
  auto pushed = co_await std::move(pushing);
  if (pushed) logger().debug("Joined the solo studio {}", kSoloStudioId);
  co_return pushed;
}

namespace {

// The start-up writes the name from its task while the exit may read it from the main thread,
// hence the lock and the copy returned by step_being_built.
std::mutex building_mutex;
std::string building;  // the step AppStateFactory::create is at

void note_building(std::string step) {
  std::lock_guard lock(building_mutex);
  building = std::move(step);
}

}  // namespace

std::string AppStateFactory::step_being_built() {
  std::lock_guard lock(building_mutex);
  return building;
}

boost::asio::awaitable<Result<std::shared_ptr<AppState>>> AppStateFactory::create(platform::shell::Shell& shell,
                                                                                  AppOptions options) {
  const auto began = std::chrono::steady_clock::now();
  auto state = std::make_shared<AppState>();
  // Set before the first step because the compositor and system monitor steps read the service
  // settings from the state.
  state->service = options.service;
  for (auto& step : options.steps) {
    Result<void> built = Result<void>{};
    // The exit is checked between steps, not during them: a step already under way finishes, and
    // the next one is refused. A request that comes during the last step still yields a complete
    // state.
    if (shell.exit_requested()) {
      built = ApplicationError::generic(ErrorCode::Error, std::string(kStoppedByExit));
    } else {
      note_building(step.name);
      auto building_step = step.build(shell, *state);
      built = co_await std::move(building_step);
      // Cleared before the result is looked at, so the name covers building only; releases after a
      // failure are not reported as a step.
      note_building({});
    }
    if (!built) {
      logger().debug("The start-up ends at the {}", step.name);
      // The failing step is not in `built`, so its build must clean up after itself. If the audio
      // engine fails, the compositor and then the media layer are released.
      auto releasing = release_built(*state);
      co_await std::move(releasing);
      co_return std::move(built).error();
    }
    // Only steps with a release are recorded, which lets release_built call each one without a
    // check; calling an empty std::function would throw.
    if (step.release) state->built.push_back({step.name, std::move(step.release)});
  }
  logger().debug("App state initialized in {}", elapsed_text(std::chrono::steady_clock::now() - began));
  co_return state;
}

}  // namespace Quorvinta::app
