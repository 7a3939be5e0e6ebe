/*
 * Keeps the browser engine's message loop turning from inside an application loop.
 * start_process_manager builds the loop and its state, starts it, then registers one
 * ProcessManager; the recurring work is in tick, which calls the engine's wait and then its pump.
 */
#include "shared_lib/browser/process_manager.hpp"

#include "shared_lib/browser/engine.hpp"

namespace shared_lib::media_stream::process_manager {

namespace {
// Each loop of the media layer runs its own runtime of this many workers.
constexpr std::size_t kWorkers = 10;
}  // namespace

ProcessManager::ProcessManager(std::shared_ptr<studio::EventSink> app, std::string loop_name)
    : app_(std::move(app)), loop_name_(std::move(loop_name)) {}

ProcessManager::Hook ProcessManager::tick(application_loop::Duration,
                                          application_loop::StateHandle<ProcessManagerState>) {
  // The pump's result becomes the tick's own, so the engine settles what the loop gets back; both
  // arguments go unused.
  browser::engine::wait_for_tasks(kIdleTick);
  return browser::engine::pump_message_loop();
}

boost::asio::awaitable<std::shared_ptr<ProcessManagerLoop>> start_process_manager(
    std::shared_ptr<studio::EventSink> app) {
  // `app` is copied here and moved only into the ProcessManager below; moving it at this point
  // would leave that one with a null sink.
  auto state = std::make_shared<platform::runtime::RwLock<ProcessManagerState>>(
      ProcessManagerState{app});
  auto loop = std::make_shared<ProcessManagerLoop>(
      std::string(kLoopName), kPeriod, std::move(state), ProcessManagerLoop::Step{},
      application_loop::LoopOptions{.runtime_workers = kWorkers});
  // Started first; its only tickable joins afterwards. Neither reports back.
  auto starting = loop->start(false);
  (void)co_await std::move(starting);
  auto pump = std::make_shared<ProcessManager>(std::move(app), loop->name());
  auto registering = loop->register_tickable(std::move(pump));
  co_await std::move(registering);
  co_return loop;
}

}  // namespace shared_lib::media_stream::process_manager
