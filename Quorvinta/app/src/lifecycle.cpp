// The start-up task and the teardown at exit.
#include "Quorvinta/app/app_state.hpp"
#include "Quorvinta/app/controller_server.hpp"

#include "platform/log/log.hpp"
#include "shared_lib/browser/engine.hpp"
#include "shared_lib/browser/helper_host.hpp"

#include <atomic>
#include <future>
#include <thread>

namespace Quorvinta::app {

namespace {

spdlog::logger& logger() { return platform::log::get("Quorvinta::app"); }

constexpr std::chrono::seconds kTeardownLimit{20};
// Set while the state is being built and handed to the shell: an exit in that time waits a
// moment for the hand-over (the state may be built already, its task not yet resumed), so the
// built engines are still torn down.
std::atomic<bool> handing_over{false};

boost::asio::awaitable<void> destroy_graphics_engine(platform::shell::Shell& shell, std::shared_ptr<GraphicsParts> parts) {
  auto stopping = parts->stop_loop();
  co_await std::move(stopping);
  if (!shell.close(std::string(kMainWindow))) co_return;
  platform::log::get("graphics_engine::graphics_engine").info("Engine {} destroyed", parts->started.engine->name);
}

boost::asio::awaitable<void> destroy_audio_engine(std::shared_ptr<audio_engine::AudioEngine> engine) {
  auto destroying = engine->destroy();
  co_await std::move(destroying);
}

boost::asio::awaitable<void> close_multiplayer(Quorvinta::multiplayer::MultiplayerManager manager) {
  manager.close();
  co_return;
}

boost::asio::awaitable<void> destroy_recorder(std::shared_ptr<commands::recorder::RecorderSlot> slot) {
  auto guard = co_await slot->write();
  if (!*guard) co_return;
  auto destroying = (*guard)->destroy();
  auto destroyed = co_await std::move(destroying);
  if (!destroyed) logger().error("Error destroying recorder: {}", destroyed.error().to_string());
}

// Runs `task` on the runtime; the future is ready when it has ended, however it ended.
std::future<void> run_detached(platform::runtime::Runtime& runtime, boost::asio::awaitable<void> task) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  runtime.spawn([](boost::asio::awaitable<void> inner, std::shared_ptr<std::promise<void>> promise)
                    -> boost::asio::awaitable<void> {
    try {
      co_await std::move(inner);
    } catch (const std::exception& e) {
      logger().error("Teardown task failed: {}", e.what());
    }
    promise->set_value();
  }(std::move(task), done));
  return finished;
}

}  // namespace

boost::asio::awaitable<void> init_task(platform::shell::Shell& shell, AppOptions options) {
  handing_over = true;
  auto creating = AppStateFactory::create(shell, std::move(options));
  auto created = co_await std::move(creating);
  if (!created) {
    handing_over = false;
    // The window stays; the page learns of the failure from is_app_state_ready.
    logger().error("Start-up failed: {}", created.error().to_string());
    shell.manage(std::make_shared<ApplicationError>(std::move(created).error()));
    co_return;
  }
  std::shared_ptr<AppState> state = std::move(*created);
  // The studio commands find their context as soon as the page learns the state is ready.
  auto studio_context = make_studio_command_context(shell, *state);
  shell.manage(studio_context);
  shell.manage(make_recorder_command_context(*state));
  shell.manage(state);
  handing_over = false;
  if (!state->service.endpoint) {
    auto joining = join_solo_studio(std::move(studio_context));
    auto joined = co_await std::move(joining);
    if (!joined) logger().error("Failed to join the solo studio: {}", joined.error().to_string());
  }
  // Resizes before this moment were dropped: hand the compositor the window's size now.
  auto measuring = shell.geometry(std::string(kMainWindow));
  auto geometry = co_await std::move(measuring);
  if (geometry && geometry->width > 0 && geometry->height > 0) {
    state->graphics->resize(static_cast<std::uint32_t>(geometry->width), static_cast<std::uint32_t>(geometry->height));
  }
}

void on_exit(platform::shell::Shell& shell, const platform::shell::RunEvent& event) {
  if (event.kind != platform::shell::RunEvent::Kind::Exit) return;
  platform::log::get("Quorvinta::utils").info("Exiting app");
  auto state = shell.state<AppState>();
  for (int waited = 0; !state && handing_over && waited < 200; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    state = shell.state<AppState>();
  }
  if (!state) return;

  auto& runtime = shell.runtime();
  std::vector<std::pair<std::string_view, std::future<void>>> tasks;
  tasks.emplace_back("compositor", run_detached(runtime, destroy_graphics_engine(shell, state->graphics)));
  tasks.emplace_back("audio engine", run_detached(runtime, destroy_audio_engine(state->audio_engine)));
  tasks.emplace_back("collaboration link", run_detached(runtime, close_multiplayer(state->multiplayer)));
  tasks.emplace_back("recorder", run_detached(runtime, destroy_recorder(state->recorder)));
  const auto deadline = std::chrono::steady_clock::now() + kTeardownLimit;
  for (auto& [name, finished] : tasks) {
    if (finished.wait_until(deadline) != std::future_status::ready) {
      logger().warn("Teardown of the {} took longer than {} s; left to end with the process", name,
                    kTeardownLimit.count());
    }
  }
  logger().debug("App state destroyed");
}

}  // namespace Quorvinta::app
