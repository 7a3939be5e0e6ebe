// The browser engine's pump: the application loop "browser-process-manager" at 60 ticks per
// second with its one tickable, the ProcessManager. Once the engine has started, each tick
// with a task queued hands one `browser::engine::do_message_loop_work` to the main thread
// without waiting for it; before that, and while nothing is queued, ticks do nothing.
//
// The pump runs only when there is work: once the engine has started, a tick first waits until
// a task is queued for the UI thread (at most kIdleTick), blocking the worker of the loop's own
// runtime that runs it, as the pacer blocks its worker. Posting a task wakes it at once, so
// queued work runs no later than before, while an idle engine costs four wake-ups of the loop a
// second instead of sixty. A stop of the loop waits at most kIdleTick longer for the tick.
// Thread-safety: the loop runs its tickable on its own runtime; the handle is shared.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "shared_lib/application_loop/application_loop.hpp"
#include "shared_lib/application_loop/tickable.hpp"
#include "shared_lib/studio/studio_event.hpp"

namespace shared_lib::media_stream::process_manager {

inline constexpr std::string_view kLoopName = "browser-process-manager";
// One sixtieth of a second.
inline constexpr application_loop::Duration kPeriod{16666667};
// The longest a tick waits for work before it pumps anyway.
inline constexpr std::chrono::milliseconds kIdleTick{250};

// The pump loop's own state: the application handle its tickable emits through.
struct ProcessManagerState {
  std::shared_ptr<studio::EventSink> app;
};
using ProcessManagerLoop = application_loop::ApplicationLoop<ProcessManagerState>;

class ProcessManager final : public application_loop::Tickable<ProcessManagerState> {
 public:
  ProcessManager(std::shared_ptr<studio::EventSink> app, std::string loop_name);
  // Waits for work (at most kIdleTick), then pumps once; the elapsed time is ignored.
  Hook tick(application_loop::Duration elapsed, application_loop::StateHandle<ProcessManagerState> state) override;
  std::string id() const override { return loop_name_; }

 private:
  std::shared_ptr<studio::EventSink> app_;
  std::string loop_name_;
};

// Makes the loop, starts it, then registers its ProcessManager; reports no failure.
boost::asio::awaitable<std::shared_ptr<ProcessManagerLoop>> start_process_manager(
    std::shared_ptr<studio::EventSink> app);

}  // namespace shared_lib::media_stream::process_manager
