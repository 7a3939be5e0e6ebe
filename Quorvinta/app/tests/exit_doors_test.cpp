// The exit with a controller connected to the program's server: from the exit's request on, no
// controller request reaches the studio, neither before the releases nor during them, and a
// request let in before the exit ends before anything is released. A page's command running when
// the exit is asked for ends before anything is released, too.
#include "Quorvinta/app/app_state.hpp"
#include "Quorvinta/commands/controller/server.hpp"

#include "client.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/shell/testing/test_context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Quorvinta::app {
namespace {

namespace ctl = commands::controller;
namespace rec = Quorvinta::records;
using controller_testing::answer_or_end;
using controller_testing::Client;
using controller_testing::opens;
using platform::shell::testing::wait_until;
using Receiver = std::shared_ptr<platform::runtime::OneshotReceiver<bool>>;

// What reached the studio (the handler stands for the program's actions), in order, each with
// whether the exit had been asked for then; and the releases.
struct Seen {
  std::mutex mutex;
  std::vector<std::string> steps;
  std::vector<std::string> after_exit;  // requests handled once the exit was asked for
  void note(std::string what) {
    std::lock_guard lock(mutex);
    steps.push_back(std::move(what));
  }
  bool has(std::string_view what) {
    std::lock_guard lock(mutex);
    return std::find(steps.begin(), steps.end(), what) != steps.end();
  }
};

// toggle_node and select_scene as the studio sees them; a select_scene of "held" stays in the
// studio's hands until `go` answers.
boost::asio::awaitable<rec::ControllerResponse> studio_answer(std::shared_ptr<Seen> seen, platform::shell::Shell* shell,
                                                              Receiver go, rec::ControllerRequest request) {
  const bool held = request.params && request.params->is_object() && request.params->find("scene_id") != nullptr &&
                    request.params->find("scene_id")->as_string() == "held";
  {
    std::lock_guard lock(seen->mutex);
    seen->steps.push_back(request.action + (held ? " held" : ""));
    if (shell->exit_requested()) seen->after_exit.push_back(request.action);
  }
  if (held) {
    auto waiting = go->receive();
    co_await std::move(waiting);
    seen->note("held ended");
  }
  co_return rec::ControllerResponse{"success", request.action, std::nullopt};
}

boost::asio::awaitable<void> held_release(std::shared_ptr<Seen> seen, Receiver finish) {
  seen->note("release recorder");
  auto waiting = finish->receive();
  co_await std::move(waiting);
  seen->note("released");
}

// A page's command that runs until `go` answers.
boost::asio::awaitable<void> held_command(std::shared_ptr<Seen> seen, Receiver go, platform::shell::Invocation inv) {
  seen->note("held");
  auto waiting = go->receive();
  co_await std::move(waiting);
  seen->note("held ended");
  inv.resolver.resolve(true);
}

boost::asio::awaitable<void> noted_release(std::shared_ptr<Seen> seen) {
  seen->note("release recorder");
  co_return;
}

constexpr std::string_view kToggle = R"({"action":"toggle_node","params":{"node_id":"n","active":true}})";
constexpr std::string_view kSelect = R"({"action":"select_scene","params":{"scene_id":"s"}})";
constexpr std::string_view kSelectHeld = R"({"action":"select_scene","params":{"scene_id":"held"}})";

TEST(ExitDoors, NoControllerRequestReachesTheStudioOnceTheExitIsAskedFor) {
  platform::shell::testing::RunningShell running(false, nullptr, "", [](platform::shell::Shell& shell) {
    shell.on_run_event(on_exit);
  });
  auto seen = std::make_shared<Seen>();
  auto [go_slot, go] = platform::runtime::oneshot<bool>();
  auto [finish_slot, finish] = platform::runtime::oneshot<bool>();
  Receiver go_receiver = std::make_shared<platform::runtime::OneshotReceiver<bool>>(std::move(go));
  Receiver finish_receiver = std::make_shared<platform::runtime::OneshotReceiver<bool>>(std::move(finish));

  // A state whose one release waits until the test lets it end: the exit's releases last as
  // long as the test needs.
  auto state = std::make_shared<AppState>();
  state->built.push_back({"recorder", [seen, finish_receiver](AppState&) { return held_release(seen, finish_receiver); }});
  running.shell().manage(state);
  ctl::ControllerOptions options;
  options.endpoint.port(0);
  platform::shell::Shell* shell = &running.shell();
  auto started = ctl::start_server(running.shell(),
                                   [seen, shell, go_receiver](rec::ControllerRequest request) {
                                     return studio_answer(seen, shell, go_receiver, std::move(request));
                                   },
                                   {}, options);
  ASSERT_TRUE(started) << started.error();
  const std::uint16_t port = (*started)->port();

  Client controller(port);
  ASSERT_TRUE(controller.open()) << controller.ec.message();
  ASSERT_TRUE(controller.ask(kToggle).has_value());
  Client holding(port);
  ASSERT_TRUE(holding.open());
  holding.send(kSelectHeld);
  ASSERT_TRUE(wait_until([&] { return seen->has("select_scene held"); }));

  running.shell().exit(0);
  // Asked for: the requests find the door shut (an error, or the connection ended).
  for (std::string_view request : {kToggle, kSelect}) {
    if (auto answer = answer_or_end(controller, request)) {
      EXPECT_NE(answer->find("\"error\""), std::string::npos) << *answer;
    }
  }
  // The request let in before ends before anything is released.
  go_slot.send(true);
  ASSERT_TRUE(wait_until([&] { return seen->has("release recorder"); }));
  // During the releases: no connection is taken, none that is open reaches the studio.
  EXPECT_FALSE(opens(port));
  for (std::string_view request : {kToggle, kSelect}) {
    if (auto answer = answer_or_end(controller, request)) {
      EXPECT_NE(answer->find("\"error\""), std::string::npos) << *answer;
    }
  }
  finish_slot.send(true);
  ASSERT_TRUE(wait_until([&] { return seen->has("released"); }));

  std::lock_guard lock(seen->mutex);
  EXPECT_TRUE(seen->after_exit.empty()) << seen->after_exit.size() << " requests reached the studio during the exit";
  EXPECT_EQ(seen->steps, (std::vector<std::string>{"toggle_node", "select_scene held", "held ended",
                                                   "release recorder", "released"}));
}

TEST(ExitDoors, APageCommandRunningWhenTheExitIsAskedForEndsBeforeAnythingIsReleased) {
  auto seen = std::make_shared<Seen>();
  auto [go_slot, go] = platform::runtime::oneshot<bool>();
  Receiver go_receiver = std::make_shared<platform::runtime::OneshotReceiver<bool>>(std::move(go));
  platform::shell::testing::RunningShell running(false, nullptr, "", [seen, go_receiver](platform::shell::Shell& shell) {
    shell.on_run_event(on_exit);
    shell.commands().add_task("held", [seen, go_receiver](platform::shell::Invocation inv) {
      return held_command(seen, go_receiver, std::move(inv));
    });
  });
  auto state = std::make_shared<AppState>();
  state->built.push_back({"recorder", [seen](AppState&) { return noted_release(seen); }});
  running.shell().manage(state);

  auto answered = std::make_shared<std::atomic<bool>>(false);
  running.runtime().spawn([](platform::shell::Shell& shell, std::shared_ptr<std::atomic<bool>> done) -> boost::asio::awaitable<void> {
    auto calling = shell.invoke("held", platform::json::Value::object());
    auto reply = co_await std::move(calling);
    *done = reply.ok;
  }(running.shell(), answered));
  ASSERT_TRUE(wait_until([&] { return seen->has("held"); }));

  running.shell().exit(0);
  // The exit waits for the command: nothing is released while it runs.
  auto late = running.runtime().block_on(running.shell().invoke("held", platform::json::Value::object()));
  EXPECT_FALSE(late.ok) << "a command started after the exit's request";
  EXPECT_FALSE(seen->has("release recorder"));
  go_slot.send(true);
  ASSERT_TRUE(wait_until([&] { return seen->has("release recorder"); }));
  EXPECT_TRUE(answered->load());

  std::lock_guard lock(seen->mutex);
  EXPECT_EQ(seen->steps, (std::vector<std::string>{"held", "held ended", "release recorder"}));
}

}  // namespace
}  // namespace Quorvinta::app
