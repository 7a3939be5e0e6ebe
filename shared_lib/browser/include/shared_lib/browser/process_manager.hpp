// The browser engine's pump: the application loop "browser-process-manager" at 60 ticks per
// second with its one tickable, the ProcessManager. Once the engine has started, each tick
// hands one `browser::engine::do_message_loop_work` to the main thread without waiting for it;
// before that, ticks do nothing.
// Thread-safety: the loop runs its tickable on its own runtime; the handle is shared.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "shared_lib/application_loop/application_loop.hpp"
#include "shared_lib/application_loop/tickable.hpp"
#include "shared_lib/studio/studio_event.hpp"

namespace shared_lib::media_stream::process_manager {

inline constexpr std::string_view kLoopName = "browser-process-manager";
// One sixtieth of a second.
inline constexpr application_loop::Duration kPeriod{16666667};

// The pump loop's own state: the application handle its tickable emits through.
struct ProcessManagerState {
  std::shared_ptr<studio::EventSink> app;
};
using ProcessManagerLoop = application_loop::ApplicationLoop<ProcessManagerState>;

class ProcessManager final : public application_loop::Tickable<ProcessManagerState> {
 public:
  ProcessManager(std::shared_ptr<studio::EventSink> app, std::string loop_name);
  // The elapsed time is ignored.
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
