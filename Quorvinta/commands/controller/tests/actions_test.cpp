// The controller's actions through handle_action, on the studio harness (a real document and a
// display-less shell) and a real recorder with an RTMP output, with an injected wall clock.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Quorvinta/commands/controller/actions.hpp"
#include "Quorvinta/commands/recorder.hpp"
#include "Quorvinta/commands/studio/testing/harness.hpp"
#include "platform/json/json.hpp"
#include "platform/runtime/mpsc.hpp"
#include "shared_lib/errors/application.hpp"
#include "support.hpp"

namespace {

namespace ctl = Quorvinta::commands::controller;
namespace cmd = Quorvinta::commands::recorder;
namespace st = Quorvinta::commands::studio::testing;
namespace rec = Quorvinta::records;
namespace pj = platform::json;
namespace ese = shared_lib::media_stream::events::ephemeral_stream_events;
using shared_lib::errors::ApplicationError;
using shared_lib::errors::ErrorCode;

::testing::Environment* const media_env =
    ::testing::AddGlobalTestEnvironment(new shared_lib::gst::testing::MediaEnvironment);

// What the injected clock returns, so the expected JSON can hold an exact timestamp.
constexpr std::int64_t kNow = 1700000000123;
// A marker placed in the secret parts of the output's URL and later searched for in responses and
// log lines.
constexpr std::string_view kCanary = "canary-7f3a";

// Builds the expected text of a parameter error through the error type itself, so the cases do not
// spell out how it words a generic error.
std::string display(std::string_view message) {
  return ApplicationError::generic(ErrorCode::Error, message).to_string();
}

// The programme stream's side of the media layer: every activation succeeds.
struct Streams {
  // Optional because the channel is made in the constructor's body, after the members are
  // initialised.
  std::optional<ese::Sender> sender;
  Streams() {
    auto [tx, rx] = platform::runtime::unbounded_channel<ese::EphemeralStreamCommand>();
    sender.emplace(std::move(tx));
    recorder::testing::runtime().spawn(serve(std::move(rx)));
  }
  // Takes the receiver by value, so the spawned coroutine owns it and needs nothing from Streams.
  // It ends when `receive` yields nothing.
  static boost::asio::awaitable<void> serve(platform::runtime::MpscReceiver<ese::EphemeralStreamCommand> rx) {
    for (;;) {
      auto received = co_await rx.receive();
      if (!received) co_return;
      if (auto* activate = std::get_if<ese::ActivateStream>(&*received)) activate->reply.send(shared_lib::Result<void>{});
      if (auto* deactivate = std::get_if<ese::DeactivateStream>(&*received))
        deactivate->reply.send(shared_lib::Result<void>{});
    }
  }
};

// Wires a recorder with one RTMP output into the harness's shell, so handle_action finds both
// parts of the state. With `ready` false neither is managed and `recording` stays null. `streams`
// is declared first and so outlives the harness and the recorder context, which holds a copy of
// its sender.
struct Fixture {
  explicit Fixture(bool ready = true) : harness(options(ready)) {
    if (!ready) return;
    recording = std::make_shared<cmd::RecorderCommandContext>(cmd::RecorderCommandContext{
        std::make_shared<cmd::RecorderSlot>(recorder::testing::make_recorder()),
        [](cmd::UpdateOutputConfig) -> boost::asio::awaitable<shared_lib::Result<void>> {
          co_return shared_lib::Result<void>{};
        },
        *streams.sender});
    harness.shell().manage(recording);
    // The marker stands in four places: the password, the last path segment, the query value and
    // the fragment. Each has to be masked when the state is read.
    auto added = recorder::testing::run(cmd::add_rtmp_output(
        *recording, {"out", "rtmp://user:" + std::string(kCanary) + "@live.example/app/" + std::string(kCanary) +
                                "?auth=" + std::string(kCanary) + "#" + std::string(kCanary)}));
    EXPECT_TRUE(added);
  }
  // Destroying the recorder is asynchronous, so it is run to its end here, while the harness and
  // the streams still exist.
  ~Fixture() {
    if (!recording) return;
    auto current = recorder::testing::run(recording->recorder->read());
    (void)recorder::testing::run((*current)->destroy());
  }
  // Static because it is called to initialise `harness`, before the fixture is complete.
  static st::HarnessOptions options(bool ready) {
    st::HarnessOptions o;
    o.document = st::test_document();
    o.manage = ready;
    return o;
  }

  // Calls handle_action directly and blocks for its response, so neither a session's rate limit
  // nor its queue plays a part. A request that does not parse fails the test and goes on as a
  // default one, which avoids reading an empty result.
  rec::ControllerResponse act(std::string_view request_json) {
    auto request = pj::from_text<rec::ControllerRequest>(request_json);
    EXPECT_TRUE(request) << request_json;
    return harness.runtime().block_on(
        ctl::handle_action(harness.shell(), request ? *request : rec::ControllerRequest{}, [] { return kNow; }));
  }

  Streams streams;
  st::StudioHarness harness;
  std::shared_ptr<cmd::RecorderCommandContext> recording;
};

}  // namespace

TEST(ControllerActions, RefusalsAnswerErrorsAndChangeNothing) {
  Fixture f;
  const std::string before = st::document_json(f.harness.document());
  // One character over the limit, the shortest id that must be refused.
  const std::string long_id(ctl::kMaxIdLength + 1, 'n');
  struct Case {
    std::string request;
    std::string message;
  };
  // Missing or null `params` is reported as a missing parameter; once `params` is there, even as
  // an array, the complaint is about the value's type. "true" in quotes is no boolean. Action
  // names and status values match by exact case, so "LIVE" and "Select_Scene" fail.
  const std::vector<Case> cases = {
      {R"({"action":"select_scene"})", display("Missing required parameter: scene_id")},
      {R"({"action":"select_scene","params":null})", display("Missing required parameter: scene_id")},
      {R"({"action":"select_scene","params":{}})", display("Parameter 'scene_id' must be a string")},
      {R"({"action":"select_scene","params":{"scene_id":5}})", display("Parameter 'scene_id' must be a string")},
      {R"({"action":"select_scene","params":["s"]})", display("Parameter 'scene_id' must be a string")},
      {R"({"action":"select_scene","params":{"scene_id":")" + long_id + R"("}})",
       display("Parameter 'scene_id' is too long")},
      {R"({"action":"toggle_node","params":{"active":true}})", display("Parameter 'node_id' must be a string")},
      {R"({"action":"toggle_node"})", display("Missing required parameter: node_id")},
      {R"({"action":"toggle_node","params":{"node_id":"shape_n","active":"true"}})",
       display("Parameter 'active' must be a boolean")},
      {R"({"action":"toggle_node","params":{"node_id":"shape_n"}})", display("Parameter 'active' must be a boolean")},
      {R"({"action":"update_recorder_status","params":{"status":"LIVE"}})",
       "Invalid status 'LIVE'. Must be one of: live, ended"},
      {R"({"action":"update_recorder_status","params":{"status":"stopped"}})",
       "Invalid status 'stopped'. Must be one of: live, ended"},
      {R"({"action":"Select_Scene","params":{"scene_id":"s"}})", "Unknown action: Select_Scene"},
      {R"({"action":"select-scene"})", "Unknown action: select-scene"},
      {R"({"action":""})", "Unknown action: "},
  };
  for (const auto& c : cases) {
    const auto response = f.act(c.request);
    // Comparing the serialized form covers status, message and the null data at once.
    EXPECT_EQ(rec::serialize(response), rec::serialize(rec::ControllerResponse{"error", c.message, std::nullopt}))
        << c.request.substr(0, 80);
  }
  // Checked once after the whole table: had any refused request changed the document or sent an
  // event, it would show here.
  EXPECT_EQ(st::document_json(f.harness.document()), before);
  EXPECT_TRUE(f.harness.events().empty());
}

// The requests are well formed, so the missing state alone accounts for the error.
TEST(ControllerActions, BeforeTheApplicationStateEveryActionAnswersNotReady) {
  Fixture f(false);
  for (const char* request : {R"({"action":"select_scene","params":{"scene_id":"s"}})",
                              R"({"action":"toggle_node","params":{"node_id":"n","active":true}})",
                              R"({"action":"get_app_state"})", R"({"action":"get_recorder_state"})"}) {
    EXPECT_EQ(rec::serialize(f.act(request)),
              R"({"status":"error","message":"Application state is not ready","data":null})")
        << request;
  }
}

TEST(ControllerActions, ToggleAndSelectChangeTheStudioThroughTheSharedBodies) {
  Fixture f;
  // The request says `node_id` while the answer's data says `nodeId`. The comparison is on exact
  // text, so the order of the keys counts as well.
  EXPECT_EQ(rec::serialize(f.act(R"({"action":"toggle_node","params":{"node_id":"shape_n","active":false}})")),
            R"({"status":"success","message":"Node 'shape_n' toggled to false",)"
            R"("data":{"active":false,"nodeId":"shape_n","timestamp":1700000000123}})");
  EXPECT_FALSE(f.harness.document().graph.nodes.at("shape_n").active);
  // One change gives exactly one event; the count is taken before the failing request below.
  EXPECT_EQ(f.harness.events().size(), 1u);
  // Passes the parameter checks and fails only at the look-up of the node, so just the status is
  // compared and not the wording.
  const auto missing = f.act(R"({"action":"toggle_node","params":{"node_id":"nope","active":true}})");
  EXPECT_EQ(missing.status, "error");

  // The scene that is already active: selecting it still succeeds, and the last line can then show
  // that the unknown id left it in place.
  const std::string scene = st::active_scene(f.harness.document());
  EXPECT_EQ(rec::serialize(f.act(R"({"action":"select_scene","params":{"scene_id":")" + scene + R"("}})")),
            R"({"status":"success","message":"Scene ')" + scene + R"(' selected",)"
            R"("data":{"sceneId":")" + scene + R"(","timestamp":1700000000123}})");
  const auto unknown = f.act(R"({"action":"select_scene","params":{"scene_id":"no-such-scene"}})");
  EXPECT_EQ(unknown.status, "error");
  EXPECT_EQ(st::active_scene(f.harness.document()), scene);
}

TEST(ControllerActions, StateReadsCarryNoStreamKeyAndStatusIsOnlyAnnounced) {
  // Declared before the fixture, so the set-up that hands over the marked URL comes under the
  // final log count too.
  recorder::testing::LogLines logs;
  Fixture f;
  std::mutex mutex;
  std::vector<std::string> announced;
  // Collects the payloads under the mutex, which the check further down takes as well.
  f.harness.shell().listen("controller_recorder_status_update", [&](const platform::shell::Event& e) {
    std::lock_guard lock(mutex);
    announced.push_back(*e.payload);
  });

  // The unused parameter shows that this action accepts `params` it has no use for.
  const std::string app = rec::serialize(f.act(R"({"action":"get_app_state","params":{"ignored":1}})"));
  EXPECT_TRUE(app.starts_with(R"({"status":"success","message":"App state retrieved","data":{"recorder_state":{)"))
      << app.substr(0, 200);
  EXPECT_NE(app.find(R"("studio_state":{"activeSourceNodes":)"), std::string::npos);
  EXPECT_TRUE(app.ends_with(R"("timestamp":1700000000123}})"));
  // Proves that the output is part of the answer. Without this, the search for the marker below
  // would also pass on a state that had no output at all.
  EXPECT_NE(app.find("rtmp://***@live.example/app/***?auth=***#***"), std::string::npos);

  const std::string recorder_state = rec::serialize(f.act(R"({"action":"get_recorder_state"})"));
  EXPECT_TRUE(recorder_state.starts_with(
      R"({"status":"success","message":"Recorder state retrieved","data":{"completedOutputs":[],"currentState":{)"))
      << recorder_state.substr(0, 200);

  // Read again right before the update, so the comparison after it isolates the effect of
  // update_recorder_status: an event goes out and the recorder's state stays the same.
  const std::string before = rec::serialize(f.act(R"({"action":"get_recorder_state"})"));
  EXPECT_EQ(rec::serialize(f.act(R"({"action":"update_recorder_status","params":{"status":"ended"}})")),
            R"({"status":"success","message":"Recorder status updated",)"
            R"("data":{"status":"ended","timestamp":1700000000123}})");
  {
    // The inner block frees the mutex before the next action runs. The size is asserted first,
    // because the line after it indexes the vector.
    std::lock_guard lock(mutex);
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced[0], R"({"status":"ended","timestamp":1700000000123})");
  }
  EXPECT_EQ(rec::serialize(f.act(R"({"action":"get_recorder_state"})")), before);

  // The responses must not contain the marker, and neither may any captured log line.
  for (const auto& text : {app, recorder_state}) EXPECT_EQ(text.find(kCanary), std::string::npos);
  EXPECT_EQ(logs.count(std::string(kCanary)), 0);
}
