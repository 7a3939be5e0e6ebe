// The program's application state built in this process on a private X server (1920 x 1080),
// with a sound server of null sinks and llvmpipe, against the test relay as its collaboration
// service, its session token left in the store by an earlier login. The studio is joined as the
// page asks for it, and the programme the compositor renders is read back: it shows the relay's
// two shapes in their shares of the picture, then each remote edit the relay sends (a shape
// recoloured, then resized) within its deadline. No secret reaches the log, and the shut-down
// stops every engine and leaves no thread of the run behind. A guest's flood of refused edits
// adds a few dozen lines to the whole log, the guest's message id escaped in them. A media layer
// that stops answering after the join keeps no peer's edit from the document and no local command
// from its answer: each waits for it within the engine deadline. A cyclic document at the join, a
// guest's and a controller's floods of unknown ids (one of a million bytes) and a guest's forged client id
// add a few dozen bounded lines to the whole log, none of the guest's making.
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include "Quorvinta/commands/controller/actions.hpp"
#include "Quorvinta/multiplayer/testing/relay.hpp"
#include "Quorvinta/testing/in_process.hpp"
#include "Quorvinta/testing/in_process_suite.hpp"
#include "Quorvinta/testing/log_text.hpp"
#include "Quorvinta/testing/programme.hpp"
#include "platform/gpu/testing.hpp"
#include "platform/log/log.hpp"
#include "platform/log/capture.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/shell/testing/test_context.hpp"
#include "platform/shell/testing/xvfb.hpp"
#include "pulse_server.hpp"
#include "shared_lib/errors/events.hpp"
#include "shared_lib/gst/init.hpp"
#include "shared_lib/media_stream/events/channels.hpp"
#include "shared_lib/studio/state_change.hpp"
#include "test_support.hpp"

#include <dirent.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace {

namespace studio = shared_lib::studio;
using namespace std::chrono_literals;
using Quorvinta::multiplayer::testing::Relay;
using Quorvinta::testing::InProcessProgram;
using platform::shell::testing::wait_until;
using shared_lib::gst::testing::kSanitized;

// The sanitizer build starts, renders and tears down several times slower.
constexpr int kStretch = kSanitized ? 5 : 1;
constexpr auto kStartLimit = 120s * kStretch;  // a fresh cache builds the media registry first
constexpr auto kShowLimit = 30s * kStretch;  // the joined studio's first picture
constexpr auto kEditLimit = 2000ms * kStretch;
constexpr auto kStopLimit = 60s * kStretch;
constexpr auto kThreadLimit = 30s * kStretch;  // past GLib's 15 s for an unused pooled thread

constexpr std::uint32_t kWidth = 1920, kHeight = 1080;
constexpr int kLevels = 8;          // per channel
constexpr double kAreaSlack = 0.02;  // of the whole picture
constexpr const char* kStudioId = "studio-1";
constexpr const char* kSeededToken = "seeded-session-token-5f1c0a7e93b24d68";

// Everything every logger writes, formatted.
using CapturingSink = Quorvinta::testing::LogTextSink;

studio::ShapeSource shape(const std::string& id, studio::Rgba color, std::uint32_t width) {
  studio::ShapeSource s;
  s.id = id;
  s.key = id + "-key";
  s.name = id;
  s.color = color;
  s.width = width;
  s.height = kHeight;
  return s;
}

constexpr studio::Rgba kRed{1, 0, 0, 1};
constexpr studio::Rgba kGreen{0, 1, 0, 1};
constexpr studio::Rgba kBlue{0, 0, 1, 1};

// A scene of the programme's size with two 960 x 1080 shapes side by side: the red one shown at
// half its width from the left edge (a quarter of the picture), the blue one at one and a half
// times its width after it (the other three quarters).
studio::StudioState relay_document() {
  studio::StudioState doc = studio::StudioState::new_default();
  studio::SceneSource scene;
  scene.id = "programme-scene";
  scene.key = "programme-scene-key";
  scene.name = "Programme";
  scene.width = kWidth;
  scene.height = kHeight;
  doc.graph.sources.emplace(scene.id, studio::Source{scene});
  doc.settings.active_scene_id = scene.id;
  struct Placed {
    studio::ShapeSource source;
    float x;
    float scale_x;
  };
  const std::vector<Placed> placed{{shape("red", kRed, 960), 0, 0.5f}, {shape("blue", kBlue, 960), 480, 1.5f}};
  std::uint32_t sort_order = 0x1000000u;
  for (const auto& p : placed) {
    studio::GraphicsNodeData graphics;
    graphics.x = p.x;
    graphics.scale_x = p.scale_x;
    // Shown as the program's own nodes are: the fade in runs backwards.
    graphics.show_transition.direction = studio::AnimationDirection::Backwards;
    doc.graph.sources.emplace(p.source.id, studio::Source{p.source});
    doc.graph.insert_node(studio::Node{p.source.id + "-node", p.source.id + "-node-key", p.source.name, true,
                                       sort_order, p.source.id, scene.id, graphics});
    sort_order += 0x1000000u;
  }
  return doc;
}

// Shares of the picture in red, green and blue (each within kLevels per channel, opaque).
struct Shares {
  double red = 0, green = 0, blue = 0;
  std::string samples;  // the texels across the middle row, for a failure's message
};

bool near(int value, int expected) { return std::abs(value - expected) <= kLevels; }

Shares shares_of(const std::vector<std::byte>& bgra) {
  std::array<std::size_t, 3> counts{};
  const std::size_t pixels = bgra.size() / 4;
  for (std::size_t i = 0; i < pixels; ++i) {
    auto c = [&](std::size_t k) { return std::to_integer<int>(bgra[i * 4 + k]); };
    const int b = c(0), g = c(1), r = c(2), a = c(3);
    if (!near(a, 255)) continue;
    if (near(r, 255) && near(g, 0) && near(b, 0)) ++counts[0];
    if (near(r, 0) && near(g, 255) && near(b, 0)) ++counts[1];
    if (near(r, 0) && near(g, 0) && near(b, 255)) ++counts[2];
  }
  const double n = pixels == 0 ? 1.0 : static_cast<double>(pixels);
  Shares shares{counts[0] / n, counts[1] / n, counts[2] / n, {}};
  for (std::uint32_t x = 120; x < kWidth && pixels == std::size_t{kWidth} * kHeight; x += 240) {
    const std::size_t i = (std::size_t{kHeight / 2} * kWidth + x) * 4;
    shares.samples += " (" + std::to_string(x) + ": ";
    for (int k : {2, 1, 0, 3}) shares.samples += std::to_string(std::to_integer<int>(bgra[i + k])) + (k == 3 ? ")" : ",");
  }
  return shares;
}

bool matches(const Shares& seen, const Shares& expected) {
  return std::abs(seen.red - expected.red) <= kAreaSlack && std::abs(seen.green - expected.green) <= kAreaSlack &&
         std::abs(seen.blue - expected.blue) <= kAreaSlack;
}

std::string describe(const Shares& s) {
  return "red " + std::to_string(s.red) + ", green " + std::to_string(s.green) + ", blue " + std::to_string(s.blue) +
         s.samples;
}

// The programme as the compositor last rendered it (B, G, R, A rows); empty while it has none
// of the programme's size.
std::vector<std::byte> programme(InProcessProgram& program, const Quorvinta::app::AppState& state) {
  return Quorvinta::testing::programme(program, state, kWidth, kHeight);
}

// The names of this process's threads, each with how many carry it.
std::multiset<std::string> thread_names() {
  std::multiset<std::string> names;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return names;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    names.insert(name);
  }
  closedir(tasks);
  return names;
}

// Threads that GLib, WebKitGTK and the GL driver start once and keep for the life of the
// process, whatever runs: the driver's rasterizer, shader-cache and compile queues (the last
// unnamed, so carrying the process's own name), WebKit's IPC and memory-pressure threads.
// GStreamer's idle pooled threads are not among them: GLib ends them after 15 s unused.
bool process_wide(const std::string& name, const std::string& process_name) {
  static const std::vector<std::string> prefixes{"gmain", "gdbus", "dconf worker", "pool-spawner",
                                                 "llvmpipe-", "ReceiveQueue", "PressureMonitor"};
  for (const auto& p : prefixes)
    if (name.rfind(p, 0) == 0) return true;
  return name == process_name || name.find(":disk$") != std::string::npos;
}

std::string remote_edit(studio::StateChange change) {
  return R"({"type":"stateChanged","data":)" + platform::json::to_text(change) + "}";
}

// The page's request that joins the relay's studio, and its answer.
platform::shell::Reply join_studio(InProcessProgram& program) {
  platform::json::Value arguments = platform::json::Value::object();
  arguments["id"] = kStudioId;
  return program.invoke("get_studio_state", std::move(arguments));
}

// The display and the sound server a joined program runs with.
struct Desktop {
  platform::shell::testing::Xvfb x{1, "1920x1080x24"};
  shared_lib::media_stream::testing::PulseServer pulse;

  ::testing::AssertionResult up() {
    if (!x.ok()) return ::testing::AssertionFailure() << "no display: " << x.error();
    if (!pulse.started()) return ::testing::AssertionFailure() << "the sound server did not start";
    if (!pulse.wait_until([&] { return std::filesystem::exists(pulse.socket()); }))
      return ::testing::AssertionFailure() << "the sound server's socket did not appear";
    return ::testing::AssertionSuccess();
  }
};

class JoinedStudio : public Quorvinta::testing::InProcessSuite {
 protected:
  static void SetUpTestSuite() { prepare_process(QUORVINTA_TEST_HOME); }

  void SetUp() override {
    previous_filter_ = platform::log::filter();
    platform::log::set_filter("debug");
    platform::log::add_sink(sink_);
  }
  void TearDown() override {
    platform::log::remove_sink(sink_);
    platform::log::set_filter(previous_filter_);
  }

  // A program whose session holds the seeded token, served by `relay`, in `root`.
  static Quorvinta::testing::InProcessOptions joining_options(const std::filesystem::path& root, const Relay& relay) {
    Quorvinta::testing::InProcessOptions options;
    options.root = root;
    options.service.endpoint = relay.endpoint();
    options.auth_token = kSeededToken;
    options.media_dir = media_dir();
    return options;
  }

  std::string previous_filter_;
  std::shared_ptr<CapturingSink> sink_ = std::make_shared<CapturingSink>();
};

TEST_F(JoinedStudio, ShowsTheStudioAndItsRemoteEditsAndShutsDownCleanly) {
  Desktop desktop;
  ASSERT_TRUE(desktop.up());
  Relay relay(relay_document());
  platform::shell::testing::TempDir root;
  const auto threads_before = thread_names();

  auto options = joining_options(root.path, relay);
  std::optional<InProcessProgram> program(std::in_place, std::move(options));

  auto state = program->wait_for_state(kStartLimit);
  ASSERT_TRUE(state) << "the application state was not built";
  // With a service, start-up joins no studio; the page's request does.
  const auto joined = join_studio(*program);
  ASSERT_TRUE(joined.ok) << platform::json::to_text(joined.value);
  // The link asked for its service token with the session's stored one: no login was needed.
  const auto token_requests = relay.service().token_requests();
  ASSERT_FALSE(token_requests.empty());
  EXPECT_NE(token_requests.front().authorization.find(kSeededToken), std::string::npos)
      << token_requests.front().authorization;
  const std::string private_key = state->client_keys.client_id_private_key;

  struct Step {
    const char* name;
    std::optional<studio::StateChange> edit;  // none: the joined document as it is
    Shares expected;
    std::chrono::milliseconds limit;
  };
  studio::ShapeSource narrowed = shape("red", kGreen, 480);
  const std::vector<Step> steps{
      {"joined", std::nullopt, {0.25, 0, 0.75}, kShowLimit},
      {"recoloured green", studio::StateChange{studio::StateChange::SetShapeColor{"red", "red-key-2", kGreen}},
       {0, 0.25, 0.75}, kEditLimit},
      {"resized to half its width", studio::StateChange{studio::StateChange::UpdateSource{studio::Source{narrowed}}},
       {0, 0.125, 0.75}, kEditLimit},
  };
  for (const auto& step : steps) {
    // Sent by the relay to its sessions as another participant's edit (its own copy keeps the old).
    if (step.edit) relay.inject(remote_edit(*step.edit));
    Shares seen;
    const bool shown = wait_until(
        [&] {
          const auto pixels = programme(*program, *state);
          if (pixels.empty()) return false;
          seen = shares_of(pixels);
          return matches(seen, step.expected);
        },
        step.limit);
    ASSERT_TRUE(shown) << step.name << ": " << describe(seen) << "; expected " << describe(step.expected);
  }

  std::weak_ptr<Quorvinta::app::AppState> released = state;
  state.reset();
  ASSERT_TRUE(program->stop(kStopLimit)) << "the run did not end";
  program.reset();
  EXPECT_TRUE(released.expired()) << "the application state outlived its shell";

  const std::string log = sink_->text();
  EXPECT_NE(log.find("App state destroyed"), std::string::npos);
  EXPECT_EQ(log.find("took longer than"), std::string::npos) << "an engine's teardown ran out of time";
  for (const std::string& secret : {std::string(kSeededToken), private_key}) {
    ASSERT_FALSE(secret.empty());
    EXPECT_EQ(log.find(secret), std::string::npos) << "a secret reached the log";
  }

  // Every thread of the run ends; only the process-wide ones of the libraries stay.
  std::string process_name;
  std::getline(std::ifstream("/proc/self/comm"), process_name);
  std::multiset<std::string> left;
  const bool ended = wait_until(
      [&] {
        left.clear();
        auto now = thread_names();
        for (const auto& name : threads_before) {
          if (auto it = now.find(name); it != now.end()) now.erase(it);
        }
        for (const auto& name : now)
          if (!process_wide(name, process_name)) left.insert(name);
        return left.empty();
      },
      kThreadLimit);
  std::string names;
  for (const auto& name : left) names += name + " ";
  EXPECT_TRUE(ended) << "threads left: " << names;
}

// The refusals of edits `text` shows, written or counted.
std::size_t refusals_in(std::string_view text) {
  return Quorvinta::testing::written_or_counted(text, "Refused remote edit ", "refused remote edit");
}

// A guest sends 5,000 edits that would open a camera of this client, each refused here, with a
// message id of its own making that would forge a line of the log. The whole log, at the
// program's default filter, grows by a few dozen lines; every refusal is written or counted in
// it, and the guest's id is escaped where it is shown.
TEST_F(JoinedStudio, AGuestsFloodOfRefusedEditsAddsAFewDozenLinesWithItsIdsEscaped) {
  Desktop desktop;
  ASSERT_TRUE(desktop.up());
  Relay relay(relay_document());
  platform::shell::testing::TempDir root;

  auto options = joining_options(root.path, relay);
  std::optional<InProcessProgram> program(std::in_place, std::move(options));
  auto state = program->wait_for_state(kStartLimit);
  ASSERT_TRUE(state) << "the application state was not built";
  const auto joined = join_studio(*program);
  ASSERT_TRUE(joined.ok) << platform::json::to_text(joined.value);
  const auto local_id = state->multiplayer.client_id();
  ASSERT_TRUE(local_id.has_value());
  // The joined document is shown: the start-up's lines are behind us.
  ASSERT_TRUE(wait_until(
      [&] {
        const auto pixels = programme(*program, *state);
        return !pixels.empty() && matches(shares_of(pixels), {0.25, 0, 0.75});
      },
      kShowLimit));

  // A camera claiming this client: the capture guard refuses it, every time.
  studio::DevicesSource camera;
  camera.id = "guest-camera";
  camera.key = "guest-camera-key";
  camera.name = "Camera";
  camera.client_id = *local_id;
  camera.video = studio::VideoSourceData{"/dev/video0", 1280, 720, 30, false, std::nullopt};
  const studio::StateChange add{studio::StateChange::AddSubgraph{
      studio::SourceGraph::from_parts(studio::Source{camera},
                                      studio::Node{"guest-camera-node", "k", "Camera", true, 0x4000000u, camera.id,
                                                   "programme-scene", std::nullopt}),
      std::nullopt}};
  const std::string body = remote_edit(add);
  constexpr std::size_t kEdits = 5000;
  std::vector<std::string> frames;
  frames.reserve(kEdits);
  for (std::size_t i = 0; i < kEdits; ++i) {
    const std::string id = "guest-" + std::to_string(i) + "\n[warn] forged \"line\"";
    frames.push_back(R"({"kind":"msg","id":)" + platform::json::to_text(id) + R"(,"body":)" + body + "}");
  }

  platform::log::ScopedFilter user_filter(std::string(platform::log::kDefaultFilter) + ",Quorvinta::app=debug");
  const std::size_t offset = sink_->text().size();
  relay.service().send_texts(std::move(frames));
  // Every refusal is written or counted; the last count comes once its interval has passed.
  std::string added;
  const bool all = wait_until(
      [&] {
        added = sink_->text().substr(offset);
        return refusals_in(added) >= kEdits;
      },
      120s * kStretch);
  EXPECT_TRUE(all) << refusals_in(added) << " refusals seen\n" << added.substr(0, 8000);
  EXPECT_EQ(refusals_in(added), kEdits);
  const auto lines = static_cast<std::size_t>(std::count(added.begin(), added.end(), '\n'));
  EXPECT_LE(lines, 48u) << added.substr(0, 8000);
  std::printf("%zu lines added by %zu refused edits\n", lines, kEdits);
  // Shown escaped: no line of the guest's making.
  EXPECT_NE(added.find(R"(Refused remote edit "guest-0\n[warn] forged \"line\"": it would start capture)"),
            std::string::npos)
      << added.substr(0, 8000);
  EXPECT_EQ(added.find("\n[warn] forged"), std::string::npos) << added.substr(0, 8000);
  EXPECT_EQ(state->multiplayer.clone_state()->graph.get_source("guest-camera"), nullptr);

  state.reset();
  ASSERT_TRUE(program->stop(kStopLimit)) << "the run did not end";
}

// ---- The whole log under floods of unknown ids ------------------------------------------------

// The longest line the log may show for any of the floods below: a short prefix and the error's
// bounded texts (shared_lib/errors/report.hpp), the peer's texts cut.
constexpr std::size_t kMaxLine = 1024;

// The relay's document with two groups that show each other: the scene shows "loop-a", which
// shows "loop-b", which shows "loop-a" again through "loop-back".
studio::StudioState cyclic_document() {
  studio::StudioState doc = relay_document();
  for (const char* id : {"loop-a", "loop-b"})
    doc.graph.sources.emplace(id, studio::Source{studio::GroupSource{id, std::string(id) + "-key", id, 10, 10}});
  doc.graph.insert_node(studio::Node{"loop-a-node", "k", "A", true, 0x100u, "loop-a", "programme-scene", std::nullopt});
  doc.graph.insert_node(studio::Node{"loop-b-node", "k", "B", true, 0x100u, "loop-b", "loop-a", std::nullopt});
  doc.graph.insert_node(studio::Node{"loop-back", "k", "A again", true, 0x100u, "loop-a", "loop-b", std::nullopt});
  return doc;
}

// The lines of `text`.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The controller's request naming `id`, as an authenticated controller sends it.
Quorvinta::records::ControllerRequest controller_request(std::size_t i, const std::string& id) {
  Quorvinta::records::ControllerRequest request;
  platform::json::Value params = platform::json::Value::object();
  if (i % 2 == 0) {
    request.action = "toggle_node";
    params["node_id"] = id;
    params["active"] = true;
  } else {
    request.action = "select_scene";
    params["scene_id"] = id;
  }
  request.params = std::move(params);
  return request;
}

// The program joins a document holding a cycle; a guest then sends 5,000 edits naming sources
// this copy does not hold, the last with an id of a million bytes, each id holding a line break and forged
// text, and adds a client whose id does too, with an avatar address that is refused; an
// authenticated controller names 5,000 unknown nodes and scenes. The whole log, at the program's
// default filter, grows by a few dozen lines, none longer than the bound and none beginning with
// the guest's text; the cycle is cut once at the join, not met by every frame's walk.
TEST_F(JoinedStudio, FloodsOfUnknownIdsAddAFewDozenBoundedLinesToTheWholeLog) {
  Desktop desktop;
  ASSERT_TRUE(desktop.up());
  Relay relay(cyclic_document());
  platform::shell::testing::TempDir root;

  auto options = joining_options(root.path, relay);
  std::optional<InProcessProgram> program(std::in_place, std::move(options));
  auto state = program->wait_for_state(kStartLimit);
  ASSERT_TRUE(state) << "the application state was not built";

  platform::log::ScopedFilter user_filter(platform::log::kDefaultFilter);
  const std::size_t join_offset = sink_->text().size();
  const auto joined = join_studio(*program);
  ASSERT_TRUE(joined.ok) << platform::json::to_text(joined.value);
  // The joined document is shown, its cycle cut at the node leading back up.
  ASSERT_TRUE(wait_until(
      [&] {
        const auto pixels = programme(*program, *state);
        return !pixels.empty() && matches(shares_of(pixels), {0.25, 0, 0.75});
      },
      kShowLimit));
  auto joined_doc = state->multiplayer.clone_state();
  ASSERT_TRUE(joined_doc);
  EXPECT_EQ(joined_doc->graph.get_node("loop-back"), nullptr);
  EXPECT_NE(joined_doc->graph.get_node("loop-b-node"), nullptr);
  // From here on the floods: the join's own lines are behind us.
  const std::size_t offset = sink_->text().size();

  // The guest's edits naming sources this copy does not hold.
  constexpr std::size_t kEdits = 5000;
  std::vector<std::string> frames;
  frames.reserve(kEdits + 1);
  for (std::size_t i = 0; i < kEdits; ++i) {
    std::string id = "unknown-" + std::to_string(i) + "\n[warn] forged \"line\"";
    if (i + 1 == kEdits) id = "unknown-long-\n[warn] forged" + std::string(1000000 - 27, 'x');  // a million bytes
    const studio::StateChange rename{studio::StateChange::SetSourceName{id, "k-" + std::to_string(i), "Renamed"}};
    frames.push_back(R"({"kind":"msg","id":"edit-)" + std::to_string(i) + R"(","body":)" + remote_edit(rename) + "}");
  }
  // A client whose id would forge a line, with an avatar this machine refuses to fetch.
  studio::Client guest;
  guest.id = "guest-2\n[warn] forged avatar";
  guest.key = "guest-2-key";
  guest.display_name = "Guest";
  guest.avatar_url = "http://127.0.0.1:9/avatar.png";
  frames.push_back(R"({"kind":"msg","id":"add-client","body":)" +
                   remote_edit(studio::StateChange{studio::StateChange::AddClient{guest}}) + "}");
  relay.service().send_texts(std::move(frames));

  // The authenticated controller's unknown ids: the server's sessions hand each request to the
  // actions as this does.
  for (std::size_t i = 0; i < kEdits; ++i) {
    const std::string id = "ctl-" + std::to_string(i) + "\n[warn] forged";
    auto answer = program->runtime().block_on(
        Quorvinta::commands::controller::handle_action(program->shell(), controller_request(i, id)));
    ASSERT_EQ(answer.status, "error") << i << ": " << answer.message.value_or("");
  }

  // Every failed edit is written or counted, and the avatar's failure is written.
  std::string added;
  const bool all = wait_until(
      [&] {
        added = sink_->text().substr(offset);
        return Quorvinta::testing::written_or_counted(added, "Remote edit ", "failed remote edit") >= kEdits &&
               added.find("Failed to preload avatar for client ") != std::string::npos;
      },
      120s * kStretch);
  EXPECT_TRUE(all) << Quorvinta::testing::written_or_counted(added, "Remote edit ", "failed remote edit")
                   << " failed edits seen\n"
                   << added.substr(0, 8000);
  // The frames keep rendering the repaired document: a few more walks before the count.
  ASSERT_TRUE(wait_until(
      [&] {
        const auto pixels = programme(*program, *state);
        return !pixels.empty() && matches(shares_of(pixels), {0.25, 0, 0.75});
      },
      kShowLimit));
  const std::string since_join = sink_->text().substr(join_offset);
  added = since_join.substr(offset - join_offset);

  const auto lines = lines_of(added);
  EXPECT_LE(lines.size(), 48u) << added.substr(0, 8000);
  std::printf("%zu lines added by the floods, %zu by the join\n", lines.size(),
              lines_of(since_join).size() - lines.size());
  for (const auto& line : lines_of(since_join)) {
    EXPECT_LE(line.size(), kMaxLine) << line.substr(0, 300);
    // spdlog's pattern: every line begins with its date; a line of a peer's making would not.
    EXPECT_TRUE(line.size() > 2 && line[0] == '[' && std::isdigit(static_cast<unsigned char>(line[1])))
        << line.substr(0, 300);
  }
  EXPECT_EQ(since_join.find("\n[warn] forged"), std::string::npos) << since_join.substr(0, 8000);
  // Escaped where they are shown.
  EXPECT_NE(added.find(R"(Remote edit "edit-0" not applied: Graph Error: NotFound "No source found" (id "unknown-0\n[warn] forged \"line\""))"),
            std::string::npos)
      << added.substr(0, 8000);
  EXPECT_NE(added.find(R"(Failed to preload avatar for client "guest-2\n[warn] forged avatar")"), std::string::npos)
      << added.substr(0, 8000);
  // The cycle: written once, at the join; no frame's walk meets it.
  std::size_t cycle_lines = 0;
  for (const auto& line : lines_of(since_join))
    if (line.find("cycle") != std::string_view::npos) ++cycle_lines;
  EXPECT_EQ(cycle_lines, 1u) << since_join.substr(0, 8000);
  EXPECT_EQ(since_join.find("would re-enter source"), std::string::npos);

  state.reset();
  ASSERT_TRUE(program->stop(kStopLimit)) << "the run did not end";
}

// ---- A media layer that falls silent --------------------------------------------------------

namespace mse = shared_lib::media_stream::events::media_state_events;

// The media layer's stream commands pass through the test: answered by the real media layer
// until `silent` is set, kept unanswered from then on (their reply slots held open, as by an
// engine that hangs).
struct Silencer {
  std::atomic<bool> silent{false};
  std::atomic<std::size_t> unanswered_syncs{0};  // pushes of the document kept since
};

boost::asio::awaitable<void> forward_until_silent(platform::runtime::MpscReceiver<mse::MediaStreamCommand> commands,
                                                  mse::Sender media, std::shared_ptr<Silencer> silencer) {
  std::vector<mse::MediaStreamCommand> unanswered;
  for (;;) {
    auto receiving = commands.receive();
    auto command = co_await std::move(receiving);
    if (!command) co_return;  // every sender is gone
    if (!silencer->silent) {
      (void)media.send(std::move(*command));  // a closed media layer drops it: its caller hears so
      continue;
    }
    const bool sync = std::holds_alternative<mse::SyncMediaStreams>(*command);
    unanswered.push_back(std::move(*command));
    if (sync) silencer->unanswered_syncs.fetch_add(1);
  }
}

// The real media layer, its stream commands then reaching it through the silencer: the
// compositor, the audio engine and the commands all take the state's sender after this step.
boost::asio::awaitable<shared_lib::Result<void>> silenceable_media_layer(Quorvinta::app::StartUpStep::Build real,
                                                              platform::shell::Shell& shell,
                                                              Quorvinta::app::AppState& state,
                                                              std::shared_ptr<Silencer> silencer) {
  auto building = real(shell, state);
  auto built = co_await std::move(building);
  if (!built) co_return built;
  auto [sender, receiver] = platform::runtime::unbounded_channel<mse::MediaStreamCommand>();
  shell.runtime().spawn(forward_until_silent(std::move(receiver), *state.media->media_stream_sender, silencer));
  state.media->media_stream_sender = std::make_shared<mse::Sender>(std::move(sender));
  co_return built;
}

// The name of the text source `id` in the program's document; none while it has none.
std::optional<std::string> text_name(InProcessProgram& program, const Quorvinta::app::AppState& state,
                                     const std::string& id) {
  auto reading = [](Quorvinta::app::StudioHandle studio, std::string source_id)
      -> boost::asio::awaitable<std::optional<std::string>> {
    auto locking = studio->read();
    auto guard = co_await std::move(locking);
    const studio::Source* source = guard->graph.get_source(source_id);
    if (source == nullptr) co_return std::nullopt;
    const auto* text = source->get_if<studio::TextSource>();
    if (text == nullptr) co_return std::nullopt;
    co_return text->name;
  };
  return program.runtime().block_on(reading(state.studio, id));
}

// Whether the program's document has the node `id`.
bool has_node(InProcessProgram& program, const Quorvinta::app::AppState& state, const std::string& id) {
  auto reading = [](Quorvinta::app::StudioHandle studio, std::string node_id) -> boost::asio::awaitable<bool> {
    auto locking = studio->read();
    auto guard = co_await std::move(locking);
    co_return guard->graph.get_node(node_id) != nullptr;
  };
  return program.runtime().block_on(reading(state.studio, id));
}

boost::asio::awaitable<void> invoke_into(platform::shell::Shell& shell, std::string name,
                                         platform::json::Value arguments,
                                         std::shared_ptr<std::promise<platform::shell::Reply>> answer) {
  auto invoking = shell.invoke(std::move(name), platform::shell::Body{std::move(arguments)});
  answer->set_value(co_await std::move(invoking));
}

// After the join the media layer keeps every stream command unanswered. A peer adds a text
// source, and once this program's push of it waits on the silent media layer, renames it: the
// rename reaches the document too, within the engine deadline and a margin (the push before it
// gives up waiting at the deadline instead of holding the listener's queue). A local removal of
// its node then answers within the deadline and a margin, its change kept in the document.
TEST_F(JoinedStudio, PeersEditsReachTheDocumentAndLocalCommandsAnswerWhileTheMediaLayerIsSilent) {
  Desktop desktop;
  ASSERT_TRUE(desktop.up());
  Relay relay(relay_document());
  platform::shell::testing::TempDir root;

  auto silencer = std::make_shared<Silencer>();
  auto options = joining_options(root.path, relay);
  bool wrapped = false;
  options.adjust_steps = [&wrapped, silencer](Quorvinta::app::StartUpSteps& steps) {
    for (auto& step : steps) {
      if (step.name != "media layer") continue;
      step.build = [real = std::move(step.build), silencer](platform::shell::Shell& shell,
                                                            Quorvinta::app::AppState& state) {
        return silenceable_media_layer(real, shell, state, silencer);
      };
      wrapped = true;
    }
  };
  std::optional<InProcessProgram> program(std::in_place, std::move(options));
  ASSERT_TRUE(wrapped) << "no media layer step";
  auto state = program->wait_for_state(kStartLimit);
  ASSERT_TRUE(state) << "the application state was not built";
  const auto joined = join_studio(*program);
  ASSERT_TRUE(joined.ok) << platform::json::to_text(joined.value);
  ASSERT_TRUE(wait_until(
      [&] {
        const auto pixels = programme(*program, *state);
        return !pixels.empty() && matches(shares_of(pixels), {0.25, 0, 0.75});
      },
      kShowLimit))
      << "the joined studio was not shown";

  silencer->silent = true;
  // Past the deadline a push gives up waiting; the margin covers one more push queued behind it.
  const auto deadline = std::chrono::duration_cast<std::chrono::milliseconds>(
      shared_lib::errors::events::kEngineReplyDeadline);
  const auto margin = kEditLimit + 5s * kStretch;

  studio::TextSource caption;
  caption.id = "peer-caption";
  caption.key = "peer-caption-key";
  caption.name = "Caption";
  caption.text = "Live";
  caption.font_size = 48;
  caption.font_color = {1, 1, 1, 1};
  caption.width = 400;
  caption.height = 100;
  const studio::StateChange add{studio::StateChange::AddSubgraph{
      studio::SourceGraph::from_parts(studio::Source{caption},
                                      studio::Node{"peer-caption-node", "peer-caption-node-key", "Caption", true,
                                                   0x4000000u, caption.id, "programme-scene", std::nullopt}),
      std::nullopt}};
  relay.inject(remote_edit(add));
  // The addition reaches the document, and its push then waits on the silent media layer.
  std::optional<std::string> name;
  ASSERT_TRUE(wait_until(
      [&] {
        name = text_name(*program, *state, caption.id);
        return name.has_value() && silencer->unanswered_syncs.load() > 0;
      },
      deadline + margin))
      << "added: " << name.value_or("(none)") << ", unanswered pushes " << silencer->unanswered_syncs.load();
  EXPECT_EQ(*name, "Caption");

  const studio::StateChange rename{studio::StateChange::SetSourceName{caption.id, "peer-caption-key-2", "Headline"}};
  relay.inject(remote_edit(rename));
  ASSERT_TRUE(wait_until(
      [&] {
        name = text_name(*program, *state, caption.id);
        return name == std::optional<std::string>("Headline");
      },
      deadline + margin))
      << "the peer's rename did not reach the document: " << name.value_or("(none)");

  // A local command that pushes to the media layer answers (its time-out) rather than hanging.
  auto answer = std::make_shared<std::promise<platform::shell::Reply>>();
  auto answered = answer->get_future();
  platform::json::Value removal = platform::json::Value::object();
  removal["id"] = "peer-caption-node";
  ASSERT_TRUE(has_node(*program, *state, "peer-caption-node"));
  program->runtime().spawn(invoke_into(program->shell(), "remove_node", std::move(removal), answer));
  ASSERT_EQ(answered.wait_for(deadline + margin), std::future_status::ready) << "remove_node did not answer";
  const auto reply = answered.get();
  std::printf("remove_node answered %s: %s\n", reply.ok ? "ok" : "an error",
              platform::json::to_text(reply.value).c_str());
  EXPECT_FALSE(has_node(*program, *state, "peer-caption-node")) << "the removal was lost";
  // The media layer answered none of the pushes since it fell silent.
  EXPECT_GE(silencer->unanswered_syncs.load(), 2u);

  state.reset();
  ASSERT_TRUE(program->stop(kStopLimit)) << "the run did not end";
}

}  // namespace
