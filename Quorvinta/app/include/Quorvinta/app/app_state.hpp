// The application state: the studio document, the engines, the media layer, the stores, the
// client keys and the collaboration link of one run. AppState::create builds it once, in a
// fixed order of steps, on the shared runtime while the shell's loop runs; init_task hands it to
// the shell ("manage"), which lends it to every command. on_exit tears the engines down.
//
// Log target Quorvinta::app.
// Thread-safety: the fields are set once by create and never reassigned; each shared part
// guards itself (locks, channels). create runs as one task; on_exit on the main thread.
#pragma once

#include "Quorvinta/commands/audio_engine_settings.hpp"
#include "Quorvinta/commands/recorder.hpp"
#include "Quorvinta/commands/studio/context.hpp"
#include "Quorvinta/multiplayer/manager.hpp"
#include "Quorvinta/store/store.hpp"
#include "audio_engine/audio_engine.hpp"
#include "graphics_engine/graphics_engine_state/start_up.hpp"
#include "graphics_engine/input_handler.hpp"
#include "platform/runtime/rw_lock.hpp"
#include "platform/shell/shell.hpp"
#include "shared_lib/browser/engine.hpp"
#include "shared_lib/media_stream/manager.hpp"
#include "shared_lib/studio/studio_state.hpp"
#include "shared_lib/ws/config.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Quorvinta::app {

using shared_lib::Result;
using shared_lib::errors::ApplicationError;
using StudioHandle = std::shared_ptr<platform::runtime::RwLock<shared_lib::studio::StudioState>>;

inline constexpr double kFramesPerSecond = 60.0;
inline constexpr std::string_view kMainWindow = "main";

struct SystemInfo {
  std::string locale;
  std::string target_os;
  std::int32_t timezone_offset_secs = 0;
};

// The compositor and what runs it.
struct GraphicsParts {
  graphics_engine::StartedEngine started;
  std::shared_ptr<graphics_engine::EngineLoop> loop;
  std::shared_ptr<graphics_engine::GraphicsSender> sender;
  std::shared_ptr<std::mutex> sender_mutex = std::make_shared<std::mutex>();

  // Queues a message for the compositor; the reply is not awaited.
  void resize(std::uint32_t width, std::uint32_t height) const;
  // Stops the compositor's loop (at most 2 s).
  boost::asio::awaitable<void> stop_loop() const;
};

// Where the collaboration service is; none: the solo studio "local".
struct ServiceSettings {
  std::optional<shared_lib::ws::ServiceEndpoint> endpoint;
  // The network-strength probe's HTTPS URL; none: no probe.
  std::optional<std::string> trace_url;
};

struct AppState {
  StudioHandle studio;
  shared_lib::utils::ClientKeys client_keys;
  store::StorePtr session_store;
  store::StorePtr app_settings_store;
  store::StorePtr audio_engine_settings_store;
  std::shared_ptr<shared_lib::media_stream::MediaStreamManager> media;
  graphics_engine::assets::AssetContextPtr assets;
  std::shared_ptr<GraphicsParts> graphics;
  std::shared_ptr<audio_engine::AudioEngine> audio_engine;
  std::shared_ptr<commands::recorder::RecorderSlot> recorder;
  Quorvinta::multiplayer::MultiplayerManager multiplayer;
  std::shared_ptr<Quorvinta::multiplayer::ListenerSlot> studio_listener =
      std::make_shared<Quorvinta::multiplayer::ListenerSlot>();
  SystemInfo system_info;
  ServiceSettings service;
  // The steps the start-up built, in the order it built them, each with its release: a failed
  // start-up and the exit let them go newest first.
  struct Built {
    std::string name;
    std::function<boost::asio::awaitable<void>(AppState&)> release;
  };
  std::vector<Built> built;
};

// One step of the start-up: its name (the log and the exit name it), how it builds on the state
// so far, and how it is let go again (none: nothing to release).
struct StartUpStep {
  using Build = std::function<boost::asio::awaitable<Result<void>>(platform::shell::Shell&, AppState&)>;
  using Release = std::function<boost::asio::awaitable<void>(AppState&)>;
  std::string name;
  Build build;
  Release release;
};

// The start-up, in order: each step builds on those before it. The program uses real_steps; tests
// replace some of them (found by name) to see the order, and the release of what was built when a
// later step fails or the exit comes.
using StartUpSteps = std::vector<StartUpStep>;

// The program's steps, from the media framework (its registry in `media_dir`, made ready by main
// before any thread started) and the page host (as `browser` says; its cache and main-thread
// runner are filled in here) to the compositor's loop: the list is in app_state.cpp.
StartUpSteps real_steps(std::string media_dir, shared_lib::browser::engine::StartOptions browser);

// The error of a start-up that found the exit asked for before a step.
inline constexpr std::string_view kStoppedByExit = "Start-up stopped by the exit";

struct AppOptions {
  ServiceSettings service;
  StartUpSteps steps;
};

class AppStateFactory {
 public:
  // Builds the state by the steps in order and logs "App state initialized in <elapsed>". Once
  // the shell's exit is asked for, no step runs any more. The first step that fails (or finds
  // the exit asked for) ends it: what the steps before it built is released, newest first.
  static boost::asio::awaitable<Result<std::shared_ptr<AppState>>> create(platform::shell::Shell& shell,
                                                                          AppOptions options);
  // The name of the step a start-up of this process is building; empty when none is. An exit
  // that waits past its limit for the start-up names it.
  static std::string step_being_built();
};

// What the studio commands use of the state: the document, the engines' queues, the link, the
// stores, the shell and its blocking pool.
std::shared_ptr<commands::studio::StudioCommandContext> make_studio_command_context(platform::shell::Shell& shell,
                                                                                  const AppState& state);

// The studio joined at start-up when no service is configured.
inline constexpr std::string_view kSoloStudioId = "local";

// Joins the solo studio through the context's link (which starts the studio listener), then
// hands the whole document to the engines, every source and node as added.
boost::asio::awaitable<Result<void>> join_solo_studio(std::shared_ptr<commands::studio::StudioCommandContext> context);

// The start-up task: create, then manage (the studio commands' context first, the state last),
// then, without a service, join the solo studio; a failure leaves the window without state.
// Once the shell's exit is asked for, no step of it runs any more: the start-up fails at its
// next step and releases what it built, newest first (the state is not handed over).
boost::asio::awaitable<void> init_task(platform::shell::Shell& shell, AppOptions options);

// Lets go of the shell the page host's pump hands its work to; before the shell is destroyed.
void detach_main_thread_runner();

// The exit, in two halves under one limit (lifecycle.cpp): every step of it takes what is left
// of kExitLimit from the moment the exit hook runs, and a watch of its own ends the process at
// the limit whatever step the exit is at, those that cannot wait with a limit included (the
// shell's queued calls, stores and windows, the shell's and the runtime's destruction).
// - on_exit, the shell's run-event hook, on the main thread as the loop ends: first the doors of
//   outside input close (the page's calls are refused from the exit's request on, platform/shell;
//   the controller server closes, its requests already let in are waited for; the collaboration
//   link closes), so nothing from outside reaches the studio during the releases; then it waits
//   for a start-up still running to end (it releases what it built itself), releases what the
//   start-up built newest first (the recorder before the engines that feed it, the media layer,
//   whose loop emits through the shell, last) and closes the main window.
// - end_run, once the shell's run has returned: the main-thread runner detached, the page hosts
//   and the runtime stopped, the shell released on this thread, GStreamer's background work
//   awaited; the owning form then destroys the runtime, within the same limit.
// Past the limit the program logs what the exit was waiting for ("The exit waited <limit> s for
// <step>: ...") and ends the process at once with the run's exit code (the log flushed first),
// instead of destroying what that wait's work still uses.
inline constexpr std::chrono::seconds kExitLimit{20};
void on_exit(platform::shell::Shell& shell, const platform::shell::RunEvent& event);
// on_exit with a limit of the caller's (tests).
void on_exit_within(platform::shell::Shell& shell, const platform::shell::RunEvent& event,
                    std::chrono::steady_clock::duration limit);
// Within what is left of the limit on_exit set (none set: kExitLimit from now). The runtime's
// destruction is the caller's.
void end_run(platform::runtime::Runtime& runtime, std::unique_ptr<platform::shell::Shell> shell);
// As above, and the runtime is destroyed within the limit too (what it abandoned goes with it).
void end_run(std::unique_ptr<platform::runtime::Runtime> runtime, std::unique_ptr<platform::shell::Shell> shell);

// Lets go of what the start-up built, newest first (a failed start-up; the exit waits for each
// release in turn instead, within its limit).
boost::asio::awaitable<void> release_built(AppState& state);

// The locale of the user's first preferred language ("en-US" when there is none) and the
// offset of local time from UTC now.
SystemInfo capture_system_info();
// The first non-C name of `languages` with its codeset and modifier dropped, "_" as "-".
std::string locale_from_languages(const std::vector<std::string>& languages);

}  // namespace Quorvinta::app
