// Sources added as the page adds them, through the shell's invoke on the application state built
// in this process (a private X server of 1920 x 1080, a sound server of null sinks, llvmpipe):
// a window of this desktop shared as a screen source shows its colour in the programme, and an
// image picked with a service configured is uploaded to the service (the test relay over TLS on
// 127.0.0.1) and lands in the document. A guest's microphone source claiming this client is
// never opened here, however the document arrives; a guest never unmutes this client's
// microphone, never brings back one its user took out, and turning a screen's sound off leaves
// the screen. A camera slow to open holds no frame of the programme, and is drawn once open. The
// run's exit names the compositor it destroys.
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include "Quorvinta/multiplayer/testing/peer.hpp"
#include "Quorvinta/multiplayer/testing/relay.hpp"
#include "Quorvinta/records/capture.hpp"
#include "Quorvinta/records/source_command_args.hpp"
#include "Quorvinta/store/local_sources.hpp"
#include "Quorvinta/testing/in_process.hpp"
#include "Quorvinta/testing/in_process_suite.hpp"
#include "Quorvinta/testing/log_text.hpp"
#include "Quorvinta/testing/programme.hpp"
#include "fake_devices.hpp"
#include "platform/gpu/testing.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/testing/test_context.hpp"
#include "platform/shell/testing/xvfb.hpp"
#include "pulse_server.hpp"
#include "shared_lib/gst/init.hpp"
#include "shared_lib/media_stream/manager/operations.hpp"
#include "shared_lib/studio/state_change.hpp"
#include "test_support.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace studio = shared_lib::studio;
namespace pj = platform::json;
using namespace std::chrono_literals;
using Quorvinta::multiplayer::testing::Peer;
using Quorvinta::multiplayer::testing::Relay;
using Quorvinta::testing::InProcessProgram;
using platform::shell::testing::wait_until;
using shared_lib::gst::testing::kSanitized;

constexpr int kStretch = kSanitized ? 5 : 1;
constexpr auto kStartLimit = 120s * kStretch;  // a fresh cache builds the media registry first
constexpr auto kShowLimit = 5s * kStretch;     // a shared window's first picture in the programme
constexpr auto kStopLimit = 60s * kStretch;
constexpr std::uint32_t kWidth = 1920, kHeight = 1080;
constexpr int kLevels = 8;  // per channel
constexpr auto kEditLimit = 10s * kStretch;    // an edit of another client reaching this one
constexpr auto kCaptureLimit = 20s * kStretch;  // a microphone opened after a document came in
constexpr const char* kSeededToken = "seeded-session-token-2b7d41c9e05a3f86";
// The sound server's source: the monitor of its null sink; and of a second sink this test adds.
constexpr const char* kMicrophone = "Monitor of Test_Sink";
constexpr const char* kOtherMicrophone = "Monitor of Other_Sink";

using CapturingSink = Quorvinta::testing::LogTextSink;

// The programme as the compositor last rendered it (B, G, R, A rows); empty while it has none
// of the programme's size.
std::vector<std::byte> programme(InProcessProgram& program, const Quorvinta::app::AppState& state) {
  return Quorvinta::testing::programme(program, state, kWidth, kHeight);
}

studio::StudioState document(InProcessProgram& program, const Quorvinta::app::AppState& state) {
  return *program.runtime().block_on(state.studio->read());
}

// A one-colour top-level window of another process (the capture tests' window program), gone
// with the object.
class TestWindow {
 public:
  TestWindow(const std::string& title, int width, int height, std::uint32_t rgb) {
    char colour[8];
    std::snprintf(colour, sizeof colour, "%06x", rgb);
    std::vector<std::string> args{std::filesystem::canonical(QUORVINTA_SCREEN_TEST_WINDOW).string(), title,
                                  std::to_string(width), std::to_string(height), colour};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    // "ready <window id>" once the window is mapped; the end of output if it never is.
    from_ = out[0];
    ready_ = pid_ > 0 && read_line().rfind("ready ", 0) == 0;
  }
  ~TestWindow() {
    if (to_ >= 0) ::close(to_);  // the end of its input ends it
    if (from_ >= 0) ::close(from_);
    if (pid_ > 0) {
      if (!wait_until([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, 5s)) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
  }
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;
  bool ok() const { return ready_; }
  pid_t pid() const { return pid_; }
  // Puts the window above every other, the program's own window among them (no window manager
  // runs on the test server to keep the shared window in front); true once it says so.
  bool raise() {
    static constexpr char kRaise[] = "raise\n";
    return ::write(to_, kRaise, sizeof kRaise - 1) == ssize_t(sizeof kRaise - 1) && read_line() == "ok";
  }

 private:
  // One line of its output, without the end of line; what came before the end of its output.
  std::string read_line() {
    std::string line;
    char c;
    while (::read(from_, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }

  pid_t pid_ = 0;
  int to_ = -1;
  int from_ = -1;
  bool ready_ = false;
};

// The answer of a command that answers JSON text (capture discovery) or a value.
std::optional<pj::Value> answer_value(const platform::shell::Reply& reply) {
  if (!reply.text) return reply.value;
  auto parsed = pj::Value::parse(*reply.text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

struct Texel {
  int r, g, b, a;
};

Texel texel_at(const std::vector<std::byte>& bgra, std::uint32_t x, std::uint32_t y) {
  const std::size_t i = (std::size_t{y} * kWidth + x) * 4;
  auto c = [&](std::size_t k) { return std::to_integer<int>(bgra[i + k]); };
  return {c(2), c(1), c(0), c(3)};
}

std::string text_of(const Texel& t) {
  return "(" + std::to_string(t.r) + "," + std::to_string(t.g) + "," + std::to_string(t.b) + "," +
         std::to_string(t.a) + ")";
}

// What the media layer has for a source: whether the last studio it synchronised has it (and
// the microphone it names there), and whether anything was opened for it.
struct Captured {
  bool synchronised = false;
  std::string microphone;
  bool opened = false;
};

Captured captured(InProcessProgram& program, const Quorvinta::app::AppState& state, const std::string& id) {
  namespace ms = shared_lib::media_stream;
  auto guard = program.runtime().block_on(state.media->state->read());
  Captured out;
  const studio::Source* source = guard->last_studio ? guard->last_studio->graph.get_source(id) : nullptr;
  out.synchronised = source != nullptr;
  if (source != nullptr && source->audio() != nullptr) out.microphone = source->audio()->device_name;
  out.opened = !ms::stream_map::streams_of_source(guard->stream_map, id).empty() ||
               (source != nullptr && ms::state::audio_track_of_source(*guard, *source) != nullptr);
  return out;
}

// Runs pactl against the test's sound server (PULSE_SERVER) and answers whether it succeeded.
bool pactl(std::vector<std::string> args) {
  args.insert(args.begin(), "pactl");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "pactl", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class StudioSources : public Quorvinta::testing::InProcessSuite {
 protected:
  static void SetUpTestSuite() { prepare_process(QUORVINTA_TEST_HOME); }

  void SetUp() override {
    previous_filter_ = platform::log::filter();
    platform::log::set_filter("debug");
    platform::log::add_sink(sink_);
    ASSERT_TRUE(x_.ok()) << x_.error();
    ASSERT_TRUE(pulse_.started());
    ASSERT_TRUE(pulse_.wait_until([&] { return std::filesystem::exists(pulse_.socket()); }));
  }
  void TearDown() override {
    platform::log::remove_sink(sink_);
    platform::log::set_filter(previous_filter_);
  }

  Quorvinta::testing::InProcessOptions options() {
    Quorvinta::testing::InProcessOptions o;
    o.root = root_.path;
    o.media_dir = media_dir();
    return o;
  }

  // Ends the run as the program does; its log names the compositor it destroyed.
  void stop(std::optional<InProcessProgram>& program, std::shared_ptr<Quorvinta::app::AppState>& state) {
    state.reset();
    ASSERT_TRUE(program->stop(kStopLimit)) << "the run did not end";
    program.reset();
    const std::string log = sink_->text();
    EXPECT_NE(log.find("Engine main destroyed"), std::string::npos);
    EXPECT_NE(log.find("App state destroyed"), std::string::npos);
  }

  std::string previous_filter_;
  std::shared_ptr<CapturingSink> sink_ = std::make_shared<CapturingSink>();
  platform::shell::testing::Xvfb x_{1, "1920x1080x24"};
  shared_lib::media_stream::testing::PulseServer pulse_;
  platform::shell::testing::TempDir root_;
};

TEST_F(StudioSources, ASharedWindowShowsItsColourInTheProgramme) {
  constexpr std::uint32_t kColour = 0x30c060;
  TestWindow window("Shared colour", 1280, 720, kColour);
  ASSERT_TRUE(window.ok());
  std::optional<InProcessProgram> program(std::in_place, options());
  auto state = program->wait_for_state(kStartLimit);
  ASSERT_TRUE(state) << "the application state was not built";

  // The page lists the windows, then shares the one the user picked.
  pj::Value listing = pj::Value::object();
  listing["filterType"] = "window";
  listing["generateThumbnails"] = false;
  const auto listed = program->invoke("get_screen_capture_sources", std::move(listing));
  ASSERT_TRUE(listed.ok) << pj::to_text(listed.value);
  const auto windows = answer_value(listed);
  ASSERT_TRUE(windows && windows->is_array()) << listed.text.value_or(pj::to_text(listed.value));
  std::optional<pj::Value> picked;
  for (const auto& record : windows->as_array()) {
    const auto* info = record.is_object() ? record.find("windowInfo") : nullptr;
    const auto* pid = info != nullptr && info->is_object() ? info->find("pid") : nullptr;
    if (pid != nullptr && pid->kind() == pj::Kind::U64 && pid->as_u64() == static_cast<std::uint64_t>(window.pid())) {
      picked = record;
    }
  }
  ASSERT_TRUE(picked) << "the test window is not listed: " << pj::to_text(*windows);
  pj::Value args = pj::Value::object();
  args["info"] = *picked;
  args["showCursor"] = false;
  args["enableAudio"] = false;
  pj::Value sharing = pj::Value::object();
  sharing["args"] = std::move(args);
  const auto shared = program->invoke("add_screen_share_source", std::move(sharing));
  ASSERT_TRUE(shared.ok) << pj::to_text(shared.value);

  // The source at the window's size and the capture's rate, its node fitted to the scene.
  const studio::StudioState doc = document(*program, *state);
  const studio::ScreenSource* screen = nullptr;
  for (const auto& [id, source] : doc.graph.sources)
    if (const auto* s = source.get_if<studio::ScreenSource>()) screen = s;
  ASSERT_NE(screen, nullptr);
  EXPECT_EQ(screen->video.width, 1280u);
  EXPECT_EQ(screen->video.height, 720u);
  EXPECT_EQ(screen->video.framerate, 30);
  const studio::Node* node = nullptr;
  for (const auto& [id, n] : doc.graph.nodes)
    if (n.source_id == screen->id) node = &n;
  ASSERT_NE(node, nullptr);
  ASSERT_TRUE(node->graphics);
  const studio::GraphicsNodeData g = *node->graphics;
  EXPECT_FLOAT_EQ(g.scale_x, 1.5f);

  // The node's place: five points inside it, each of the window's colour, opaque.
  const float left = g.x, top = g.y, right = g.x + 1280 * g.scale_x, bottom = g.y + 720 * g.scale_y;
  std::vector<std::array<std::uint32_t, 2>> points;
  for (auto [fx, fy] : {std::pair{0.5f, 0.5f}, {0.1f, 0.1f}, {0.9f, 0.1f}, {0.1f, 0.9f}, {0.9f, 0.9f}}) {
    const float px = std::clamp(left + (right - left) * fx, 0.0f, float(kWidth - 1));
    const float py = std::clamp(top + (bottom - top) * fy, 0.0f, float(kHeight - 1));
    points.push_back({static_cast<std::uint32_t>(px), static_cast<std::uint32_t>(py)});
  }
  const int r = (kColour >> 16) & 0xff, gr = (kColour >> 8) & 0xff, b = kColour & 0xff;
  auto near = [](int v, int e) { return std::abs(v - e) <= kLevels; };
  std::string seen;
  const bool shown = wait_until(
      [&] {
        // The program's window covers the shared one; a user would bring the shared one forward.
        if (!window.raise()) return false;
        const auto pixels = programme(*program, *state);
        if (pixels.empty()) return false;
        seen.clear();
        bool all = true;
        for (const auto& p : points) {
          const Texel t = texel_at(pixels, p[0], p[1]);
          seen += text_of(t) + " ";
          all = all && near(t.r, r) && near(t.g, gr) && near(t.b, b) && near(t.a, 255);
        }
        return all;
      },
      kShowLimit);
  EXPECT_TRUE(shown) << "the programme at the node's place: " << seen;

  stop(program, state);
}

TEST_F(StudioSources, AnImagePickedWithAServiceIsUploadedOnceAndAdded) {
  // A 4 x 4 picture of one colour.
  static constexpr unsigned char kPng[] = {
      0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00, 0x00,
      0x04, 0x00, 0x00, 0x00, 0x04, 0x08, 0x02, 0x00, 0x00, 0x00, 0x26, 0x93, 0x09, 0x29, 0x00, 0x00, 0x00, 0x10, 0x49,
      0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0x50, 0x70, 0xb8, 0x00, 0x47, 0x0c, 0xc4, 0x71, 0x00, 0xe3, 0x43, 0x13, 0x01,
      0x64, 0xee, 0xf1, 0xa3, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
  const std::filesystem::path picture = root_.path / "picked" / "logo.png";
  std::filesystem::create_directories(picture.parent_path());
  {
    std::ofstream out(picture, std::ios::binary);
    out.write(reinterpret_cast<const char*>(kPng), sizeof kPng);
  }
  Relay relay(studio::StudioState::new_default());
  const std::string stored_url = "https://images.example/team-1/logo.png";
  relay.service().route("/api/image-sources",
                        {200, {{"Content-Type", "application/json"}}, R"({"url":")" + stored_url + R"("})"});

  auto o = options();
  o.service.endpoint = relay.endpoint();
  o.auth_token = kSeededToken;
  std::optional<InProcessProgram> program(std::in_place, std::move(o));
  auto state = program->wait_for_state(kStartLimit);
  ASSERT_TRUE(state) << "the application state was not built";
  pj::Value joining = pj::Value::object();
  joining["id"] = "studio-1";
  const auto joined = program->invoke("get_studio_state", std::move(joining));
  ASSERT_TRUE(joined.ok) << pj::to_text(joined.value);

  program->shell().record_pick(picture.string());
  pj::Value adding = pj::Value::object();
  adding["filePath"] = picture.string();
  adding["teamId"] = "team-1";
  const auto added = program->invoke("add_image_source", std::move(adding));
  ASSERT_TRUE(added.ok) << pj::to_text(added.value);

  const auto seen = relay.service().routed_seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/image-sources");
  EXPECT_EQ(seen[0].authorization, std::string("Bearer ") + kSeededToken);
  EXPECT_NE(seen[0].body.find(std::string(reinterpret_cast<const char*>(kPng), sizeof kPng)), std::string::npos);

  const studio::StudioState doc = document(*program, *state);
  const studio::ImageSource* image = nullptr;
  for (const auto& [id, source] : doc.graph.sources)
    if (const auto* i = source.get_if<studio::ImageSource>()) image = i;
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->url, stored_url);
  EXPECT_EQ(image->name, "logo");
  EXPECT_EQ(image->width, 4u);
  // The edit reaches the studio's other clients through the service.
  EXPECT_TRUE(wait_until(
      [&] {
        const auto shared = relay.document();
        const auto* there = shared.graph.get_source(image->id);
        return there != nullptr && there->get_if<studio::ImageSource>() != nullptr;
      },
      10s));

  stop(program, state);
}

// A guest adds a microphone source that claims this client's id. This client refuses the live
// edit, but the service keeps it, and this client takes it with the whole document when its link
// reconnects: the source stays in the document as the others have it, and nothing is opened for
// it. The microphone the user added here is opened. Then the guest points that microphone
// source of the user's at another microphone of this machine: refused live, kept by the service,
// taken with the document at the next reconnect, and the other microphone is never opened; the
// source is captured again once its record names what the user picked (the user sets it back
// here). (That the record of what was added here outlives the run is the settings store's test.)
TEST_F(StudioSources, AGuestsCaptureClaimingThisClientIsNeverOpenedHere) {
  // A second microphone on this machine, there from the start of the run.
  ASSERT_TRUE(pactl({"load-module", "module-null-sink", "sink_name=othersink",
                     "sink_properties=device.description=Other_Sink"}));
  Relay relay(studio::StudioState::new_default());
  auto start = [&](std::optional<InProcessProgram>& program, std::shared_ptr<Quorvinta::app::AppState>& state) {
    auto o = options();
    o.service.endpoint = relay.endpoint();
    o.auth_token = kSeededToken;
    program.emplace(std::move(o));
    state = program->wait_for_state(kStartLimit);
    ASSERT_TRUE(state) << "the application state was not built";
    pj::Value joining = pj::Value::object();
    joining["id"] = "studio-1";
    const auto joined = program->invoke("get_studio_state", std::move(joining));
    ASSERT_TRUE(joined.ok) << pj::to_text(joined.value);
  };
  std::optional<InProcessProgram> program;
  std::shared_ptr<Quorvinta::app::AppState> state;
  ASSERT_NO_FATAL_FAILURE(start(program, state));
  const std::string host = state->client_keys.client_id;

  // The user's own microphone, added here.
  Quorvinta::records::ArgsOf<Quorvinta::records::AddMicSourceArgs> mic_args;
  mic_args.args.device_name = kMicrophone;
  const auto added = program->invoke("add_extra_mic_source", pj::to_value(mic_args));
  ASSERT_TRUE(added.ok) << pj::to_text(added.value);
  std::string own;
  for (const auto& [id, source] : document(*program, *state).graph.sources)
    if (source.is<studio::DevicesSource>()) own = id;
  ASSERT_FALSE(own.empty());
  ASSERT_TRUE(wait_until([&] { return captured(*program, *state, own).opened; }, kCaptureLimit))
      << "the microphone added here was not opened";

  // The guest's source: this client's id, the same microphone.
  Peer guest(relay.endpoint());
  ASSERT_TRUE(guest.join("studio-1"));
  ASSERT_TRUE(wait_until([&] { return guest.document().graph.get_source(own) != nullptr; }, kEditLimit));
  const std::string scene = guest.document().settings.active_scene_id;
  studio::DevicesSource claimed;
  claimed.id = "claimed-mic";
  claimed.key = "guest-key-1";
  claimed.name = "Claimed";
  claimed.client_id = host;
  claimed.stream_id = "claimed-stream";
  claimed.is_extra = true;
  claimed.audio = studio::AudioSourceData::make(kMicrophone);
  studio::Source planted{claimed};
  guest.edit(studio::StateChange{studio::StateChange::AddSubgraph{
      studio::SourceGraph::from_parts(planted, studio::Node::for_source(planted, scene, 0x7000000u)), std::nullopt}});
  // An edit after it: once this client has it, it has handled the claimed source too.
  studio::TextSource marker;
  marker.id = "after-claim", marker.key = "guest-key-2", marker.name = "After", marker.text = "t";
  marker.width = 10, marker.height = 10;
  studio::Source after{marker};
  guest.edit(studio::StateChange{studio::StateChange::AddSubgraph{
      studio::SourceGraph::from_parts(after, studio::Node::for_source(after, scene, 0x7000001u)), std::nullopt}});
  ASSERT_TRUE(wait_until([&] { return document(*program, *state).graph.get_source("after-claim") != nullptr; },
                         kEditLimit));
  EXPECT_EQ(document(*program, *state).graph.get_source("claimed-mic"), nullptr) << "the live edit was taken";
  ASSERT_NE(relay.document().graph.get_source("claimed-mic"), nullptr) << "the service keeps the edit";

  // The link reconnects: the whole document comes in, the claimed source with it.
  relay.service().close_sessions(1001);
  ASSERT_TRUE(wait_until([&] { return captured(*program, *state, "claimed-mic").synchronised; }, kEditLimit * 3))
      << "the reconnected document did not reach the media layer";
  EXPECT_NE(document(*program, *state).graph.get_source("claimed-mic"), nullptr);
  EXPECT_FALSE(captured(*program, *state, "claimed-mic").opened) << "the claimed microphone was opened";
  EXPECT_TRUE(captured(*program, *state, own).opened);

  // The guest points the user's own microphone source at the other microphone.
  ASSERT_TRUE(wait_until([&] { return guest.document().graph.get_source("claimed-mic") != nullptr; }, kEditLimit));
  guest.edit(studio::StateChange{studio::StateChange::SetAudioDevice{own, "guest-key-3", kOtherMicrophone, 48000, 2}});
  studio::TextSource second_marker = marker;
  second_marker.id = "after-retarget", second_marker.key = "guest-key-4";
  studio::Source after_retarget{second_marker};
  guest.edit(studio::StateChange{studio::StateChange::AddSubgraph{
      studio::SourceGraph::from_parts(after_retarget, studio::Node::for_source(after_retarget, scene, 0x7000002u)),
      std::nullopt}});
  ASSERT_TRUE(wait_until([&] { return document(*program, *state).graph.get_source("after-retarget") != nullptr; },
                         kEditLimit));
  EXPECT_EQ(document(*program, *state).graph.get_source(own)->audio()->device_name, kMicrophone)
      << "the live edit was taken";
  ASSERT_TRUE(wait_until(
      [&] { return relay.document().graph.get_source(own)->audio()->device_name == kOtherMicrophone; }, kEditLimit))
      << "the service keeps the edit";
  EXPECT_TRUE(captured(*program, *state, own).opened) << "the refused edit stopped the user's microphone";

  // The next reconnect brings the retargeted source: the other microphone is not opened.
  relay.service().close_sessions(1001);
  ASSERT_TRUE(
      wait_until([&] { return captured(*program, *state, own).microphone == kOtherMicrophone; }, kEditLimit * 3))
      << "the reconnected document did not reach the media layer";
  EXPECT_FALSE(captured(*program, *state, own).opened) << "the microphone the guest named was opened";
  EXPECT_FALSE(captured(*program, *state, "claimed-mic").opened);

  // The user sets the source back to the microphone it picked: captured again.
  Quorvinta::records::SetAudioDeviceArgs back;
  back.id = own;
  back.args.device_name = kMicrophone;
  const auto set_back = program->invoke("set_audio_device", pj::to_value(back));
  ASSERT_TRUE(set_back.ok) << pj::to_text(set_back.value);
  ASSERT_TRUE(wait_until([&] { return captured(*program, *state, own).opened; }, kCaptureLimit))
      << "the microphone the user picked was not opened again";
  EXPECT_EQ(captured(*program, *state, own).microphone, kMicrophone);
  ASSERT_NO_FATAL_FAILURE(stop(program, state));
}

// The user mutes the microphone it added here; a guest unmutes it. The live edit is put back and
// the service keeps it; the whole document the next reconnect brings is held to the user's mute:
// the program's document and its media layer keep the microphone muted throughout.
TEST_F(StudioSources, AGuestNeverUnmutesThisClientsMicrophone) {
  Relay relay(studio::StudioState::new_default());
  auto o = options();
  o.service.endpoint = relay.endpoint();
  o.auth_token = kSeededToken;
  std::optional<InProcessProgram> program(std::in_place, std::move(o));
  std::shared_ptr<Quorvinta::app::AppState> state = program->wait_for_state(kStartLimit);
  ASSERT_TRUE(state) << "the application state was not built";
  pj::Value joining = pj::Value::object();
  joining["id"] = "studio-1";
  ASSERT_TRUE(program->invoke("get_studio_state", std::move(joining)).ok);
  const std::string host = state->client_keys.client_id;

  Quorvinta::records::ArgsOf<Quorvinta::records::AddMicSourceArgs> mic_args;
  mic_args.args.device_name = kMicrophone;
  ASSERT_TRUE(program->invoke("add_extra_mic_source", pj::to_value(mic_args)).ok);
  std::string own;
  for (const auto& [id, source] : document(*program, *state).graph.sources)
    if (source.is<studio::DevicesSource>()) own = id;
  ASSERT_FALSE(own.empty());
  pj::Value mute = pj::Value::object();
  mute["id"] = own;
  mute["mute"] = true;
  ASSERT_TRUE(program->invoke("set_audio_mute", std::move(mute)).ok);
  // What the media layer last synchronised of the microphone: whether it is muted there.
  auto media_muted = [&] {
    auto guard = program->runtime().block_on(state->media->state->read());
    const studio::Source* source = guard->last_studio ? guard->last_studio->graph.get_source(own) : nullptr;
    return source != nullptr && source->audio() != nullptr && source->audio()->mute;
  };
  auto document_muted = [&] { return document(*program, *state).graph.get_source(own)->audio()->mute; };
  ASSERT_TRUE(wait_until(media_muted, kEditLimit));

  Peer guest(relay.endpoint());
  ASSERT_TRUE(guest.join("studio-1"));
  ASSERT_TRUE(wait_until(
      [&] {
        const auto doc = guest.document();
        const auto* there = doc.graph.get_source(own);
        return there != nullptr && there->audio() != nullptr && there->audio()->mute;
      },
      kEditLimit));
  const std::string scene = guest.document().settings.active_scene_id;
  guest.edit(studio::StateChange{studio::StateChange::SetAudioMute{own, "guest-unmute", false, std::nullopt}});
  // A source the guest adds after it: once this client has it, it has handled the unmute too.
  auto text_marker = [&](std::string id, std::uint32_t order) {
    studio::TextSource marker;
    marker.id = id, marker.key = "guest-" + id, marker.name = "After", marker.text = "t";
    marker.width = 10, marker.height = 10;
    studio::Source after{marker};
    guest.edit(studio::StateChange{studio::StateChange::AddSubgraph{
        studio::SourceGraph::from_parts(after, studio::Node::for_source(after, scene, order)), std::nullopt}});
  };
  text_marker("after-unmute", 0x7000010u);
  ASSERT_TRUE(wait_until([&] { return document(*program, *state).graph.get_source("after-unmute") != nullptr; },
                         kEditLimit));
  ASSERT_TRUE(wait_until([&] { return !relay.document().graph.get_source(own)->audio()->mute; }, kEditLimit))
      << "the service keeps the edit";
  EXPECT_TRUE(document_muted()) << "the live unmute was taken";
  EXPECT_TRUE(media_muted());

  // A file source claiming this client: refused live, it comes in only with a whole document.
  studio::FileSource claimed;
  claimed.id = "claimed-file", claimed.key = "guest-file", claimed.name = "Claimed", claimed.client_id = host;
  claimed.stream_id = "claimed-stream";
  claimed.video = studio::VideoSourceData{"clip.mp4", 320, 240, 30, false, std::nullopt};
  studio::Source planted{claimed};
  guest.edit(studio::StateChange{studio::StateChange::AddSubgraph{
      studio::SourceGraph::from_parts(planted, studio::Node::for_source(planted, scene, 0x7000011u)), std::nullopt}});
  text_marker("after-claim", 0x7000012u);
  ASSERT_TRUE(wait_until([&] { return document(*program, *state).graph.get_source("after-claim") != nullptr; },
                         kEditLimit));
  relay.service().close_sessions(1001);
  ASSERT_TRUE(wait_until([&] { return document(*program, *state).graph.get_source("claimed-file") != nullptr; },
                         kEditLimit * 3))
      << "the reconnected document did not reach the program";
  EXPECT_TRUE(document_muted()) << "the reconnected document unmuted the microphone";
  EXPECT_TRUE(wait_until(
      [&] {
        auto guard = program->runtime().block_on(state->media->state->read());
        return guard->last_studio && guard->last_studio->graph.get_source("claimed-file") != nullptr;
      },
      kEditLimit));
  EXPECT_TRUE(media_muted()) << "the media layer took the unmute";
  ASSERT_NO_FATAL_FAILURE(stop(program, state));
}

// The user unassigns the microphone it added here, which takes the source out of the document;
// a guest adds it again under its old id, claiming this client with the same microphone. Refused
// live, it comes in with the whole document of the next reconnect, and nothing is opened for it:
// its entry in the local record went with the source.
TEST_F(StudioSources, AMicrophoneAddedAgainUnderItsOldIdIsNotOpened) {
  Relay relay(studio::StudioState::new_default());
  auto o = options();
  o.service.endpoint = relay.endpoint();
  o.auth_token = kSeededToken;
  std::optional<InProcessProgram> program(std::in_place, std::move(o));
  std::shared_ptr<Quorvinta::app::AppState> state = program->wait_for_state(kStartLimit);
  ASSERT_TRUE(state) << "the application state was not built";
  pj::Value joining = pj::Value::object();
  joining["id"] = "studio-1";
  ASSERT_TRUE(program->invoke("get_studio_state", std::move(joining)).ok);

  Quorvinta::records::ArgsOf<Quorvinta::records::AddMicSourceArgs> mic_args;
  mic_args.args.device_name = kMicrophone;
  ASSERT_TRUE(program->invoke("add_extra_mic_source", pj::to_value(mic_args)).ok);
  std::optional<studio::Source> own;
  std::optional<studio::Node> own_node;
  {
    const studio::StudioState doc = document(*program, *state);
    for (const auto& [id, source] : doc.graph.sources)
      if (source.is<studio::DevicesSource>()) own = source;
    ASSERT_TRUE(own);
    for (const auto& [id, node] : doc.graph.nodes)
      if (node.source_id == own->id()) own_node = node;
    ASSERT_TRUE(own_node);
  }
  const std::string id = own->id();
  ASSERT_TRUE(wait_until([&] { return captured(*program, *state, id).opened; }, kCaptureLimit));
  Peer guest(relay.endpoint());
  ASSERT_TRUE(guest.join("studio-1"));
  ASSERT_TRUE(wait_until([&] { return guest.document().graph.get_source(id) != nullptr; }, kEditLimit));

  pj::Value unassigning = pj::Value::object();
  unassigning["id"] = id;
  const auto unassigned = program->invoke("unassign_source", std::move(unassigning));
  ASSERT_TRUE(unassigned.ok) << pj::to_text(unassigned.value);
  // A sync of the link's copy queued before the change may still land before the change's echo
  // and bring the source back for that moment; the document settles without it.
  ASSERT_TRUE(wait_until([&] { return document(*program, *state).graph.get_source(id) == nullptr; }, kEditLimit))
      << "the source stayed";
  ASSERT_TRUE(wait_until([&] { return guest.document().graph.get_source(id) == nullptr; }, kEditLimit));
  ASSERT_TRUE(wait_until(
      [&] { return !Quorvinta::store::read_local_sources(*state->app_settings_store).captures.contains(id); },
      kEditLimit))
      << "the entry outlived its source";

  guest.edit(studio::StateChange{studio::StateChange::AddSubgraph{studio::SourceGraph::from_parts(*own, *own_node),
                                                                  std::nullopt}});
  ASSERT_TRUE(wait_until([&] { return relay.document().graph.get_source(id) != nullptr; }, kEditLimit));
  relay.service().close_sessions(1001);
  ASSERT_TRUE(wait_until([&] { return captured(*program, *state, id).synchronised; }, kEditLimit * 3))
      << "the reconnected document did not reach the media layer";
  EXPECT_FALSE(captured(*program, *state, id).opened) << "the microphone added again was opened";
  ASSERT_NO_FATAL_FAILURE(stop(program, state));
}

// The user shares a window with its sound; a guest switches the sound off. The edit is taken (a
// peer may turn a capture quieter), and the window stays captured without its sound.
TEST_F(StudioSources, AGuestTurningAScreensSoundOffLeavesTheScreen) {
  TestWindow window("Shared with sound", 640, 360, 0x2040c0);
  ASSERT_TRUE(window.ok());
  Relay relay(studio::StudioState::new_default());
  auto o = options();
  o.service.endpoint = relay.endpoint();
  o.auth_token = kSeededToken;
  std::optional<InProcessProgram> program(std::in_place, std::move(o));
  std::shared_ptr<Quorvinta::app::AppState> state = program->wait_for_state(kStartLimit);
  ASSERT_TRUE(state) << "the application state was not built";
  pj::Value joining = pj::Value::object();
  joining["id"] = "studio-1";
  ASSERT_TRUE(program->invoke("get_studio_state", std::move(joining)).ok);

  pj::Value listing = pj::Value::object();
  listing["filterType"] = "window";
  listing["generateThumbnails"] = false;
  const auto listed = program->invoke("get_screen_capture_sources", std::move(listing));
  ASSERT_TRUE(listed.ok);
  const auto windows = answer_value(listed);
  ASSERT_TRUE(windows && windows->is_array());
  std::optional<pj::Value> picked;
  for (const auto& record : windows->as_array()) {
    const auto* info = record.is_object() ? record.find("windowInfo") : nullptr;
    const auto* pid = info != nullptr && info->is_object() ? info->find("pid") : nullptr;
    if (pid != nullptr && pid->kind() == pj::Kind::U64 && pid->as_u64() == static_cast<std::uint64_t>(window.pid())) {
      picked = record;
    }
  }
  ASSERT_TRUE(picked) << "the test window is not listed";
  pj::Value args = pj::Value::object();
  args["info"] = *picked;
  args["showCursor"] = false;
  args["enableAudio"] = true;
  pj::Value sharing = pj::Value::object();
  sharing["args"] = std::move(args);
  const auto shared = program->invoke("add_screen_share_source", std::move(sharing));
  ASSERT_TRUE(shared.ok) << pj::to_text(shared.value);
  std::string id;
  for (const auto& [source_id, source] : document(*program, *state).graph.sources)
    if (source.is<studio::ScreenSource>()) id = source_id;
  ASSERT_FALSE(id.empty());
  ASSERT_NE(document(*program, *state).graph.get_source(id)->audio(), nullptr) << "shared without its sound";
  ASSERT_TRUE(wait_until([&] { return captured(*program, *state, id).opened; }, kCaptureLimit));

  Peer guest(relay.endpoint());
  ASSERT_TRUE(guest.join("studio-1"));
  ASSERT_TRUE(wait_until([&] { return guest.document().graph.get_source(id) != nullptr; }, kEditLimit));
  guest.edit(studio::StateChange{studio::StateChange::SetScreenEnableAudio{id, "guest-sound-off", false}});
  ASSERT_TRUE(wait_until(
      [&] {
        auto guard = program->runtime().block_on(state->media->state->read());
        const studio::Source* source = guard->last_studio ? guard->last_studio->graph.get_source(id) : nullptr;
        return source != nullptr && source->audio() == nullptr;
      },
      kEditLimit))
      << "the media layer did not take the sound off";
  EXPECT_TRUE(wait_until([&] { return captured(*program, *state, id).opened; }, kCaptureLimit))
      << "the screen was dropped with its sound";
  ASSERT_NO_FATAL_FAILURE(stop(program, state));
}

// The centre of a node's picture in the programme, its source `width` x `height`.
std::array<std::uint32_t, 2> centre_of(const studio::Node& node, std::uint32_t width, std::uint32_t height) {
  const studio::GraphicsNodeData g = node.graphics.value_or(studio::GraphicsNodeData{});
  const float x = std::clamp(g.x + width * g.scale_x / 2, 0.0f, float(kWidth - 1));
  const float y = std::clamp(g.y + height * g.scale_y / 2, 0.0f, float(kHeight - 1));
  return {static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)};
}

// A camera that takes seconds to open blocks the media layer's one queue while it opens. The
// programme goes on meanwhile: a shape recoloured during the opening is drawn with its new colour
// before the camera is open, the camera's add answers once it is, its picture is then in the
// programme, its wait left the log quiet, and the program lives on and ends cleanly (a camera slow
// to open once made the compositor give up on it and the program die).
TEST_F(StudioSources, ACameraSlowToOpenHoldsNoFrameAndIsDrawnOnceOpen) {
  namespace mst = shared_lib::media_stream::testing;
  constexpr auto kOpening = 3s;  // at least; held longer until the recolour is seen
  // The opening's gate, shared with the device (which the provider keeps past the test).
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false, released = false;
  };
  auto gate = std::make_shared<Gate>();
  auto camera = mst::fake_camera("Slow Camera", "/dev/video-slow", 0xff00ff00);
  camera.on_open = [gate] {
    std::unique_lock lock(gate->mutex);
    gate->entered = true;
    gate->changed.notify_all();
    gate->changed.wait(lock, [&] { return gate->released; });
  };
  auto release = [gate] {
    std::lock_guard lock(gate->mutex);
    gate->released = true;
    gate->changed.notify_all();
  };
  auto o = options();
  // The tests' device provider stands in for the camera's, registered once the media framework
  // runs and before the media layer's device monitor starts.
  o.adjust_steps = [](Quorvinta::app::StartUpSteps& steps) {
    for (auto& step : steps) {
      if (step.name != "media layer") continue;
      step.build = [real = step.build](platform::shell::Shell& shell, Quorvinta::app::AppState& state) {
        mst::register_fake_device_provider();
        return real(shell, state);
      };
    }
  };
  mst::set_fake_devices({camera});
  std::optional<InProcessProgram> program(std::in_place, std::move(o));
  std::shared_ptr<Quorvinta::app::AppState> state = program->wait_for_state(kStartLimit);
  ASSERT_TRUE(state) << "the application state was not built";

  const auto shape_added = program->invoke(
      "add_shape_source", *pj::Value::parse(R"({"args":["rectangle",[1,0,0,1],400,300,0]})"));
  ASSERT_TRUE(shape_added.ok) << pj::to_text(shape_added.value);
  std::string shape_id;
  std::array<std::uint32_t, 2> shape_at{};
  const studio::StudioState with_shape = document(*program, *state);
  for (const auto& [id, node] : with_shape.graph.nodes) {
    const auto* source = with_shape.graph.get_source(node.source_id);
    if (source != nullptr && source->is<studio::ShapeSource>()) {
      shape_id = node.source_id;
      shape_at = centre_of(node, 400, 300);
    }
  }
  ASSERT_FALSE(shape_id.empty());
  std::string seen;
  auto shows = [&](std::array<std::uint32_t, 2> at, auto&& colour) {
    const auto pixels = programme(*program, *state);
    if (pixels.empty()) return false;
    const Texel t = texel_at(pixels, at[0], at[1]);
    seen = text_of(t);
    return colour(t);
  };
  auto red = [](const Texel& t) { return t.r > 200 && t.g < 60 && t.b < 60; };
  auto blue = [](const Texel& t) { return t.r < 60 && t.g < 60 && t.b > 200; };
  ASSERT_TRUE(wait_until([&] { return shows(shape_at, red); }, kShowLimit)) << "the shape: " << seen;

  // The camera is added, as the page adds it, on a thread of its own: its answer waits for the
  // opening.
  auto camera_added = std::async(std::launch::async, [&] {
    return program->invoke("add_extra_camera_source",
                           *pj::Value::parse(R"({"args":{"deviceName":"Slow Camera",)"
                                             R"("videoConstraints":{"width":640,"height":480,"framerate":30}}})"));
  });
  {
    std::unique_lock lock(gate->mutex);
    if (!gate->changed.wait_for(lock, kShowLimit, [&] { return gate->entered; })) {
      lock.unlock();
      release();
      FAIL() << "the camera was never opened";
    }
  }
  const auto opening_began = std::chrono::steady_clock::now();
  auto recoloured = std::async(std::launch::async, [&] {
    return program->invoke("set_shape_color", *pj::Value::parse(R"({"id":")" + shape_id + R"(","color":[0,0,1,1]})"));
  });
  const bool blue_while_opening = wait_until([&] { return shows(shape_at, blue); }, kShowLimit);
  std::this_thread::sleep_until(opening_began + kOpening);  // the opening's length is the case
  release();
  EXPECT_TRUE(blue_while_opening) << "the recolour waited for the camera: " << seen;

  ASSERT_EQ(camera_added.wait_for(kCaptureLimit), std::future_status::ready) << "the camera's add never answered";
  const auto answer = camera_added.get();
  EXPECT_TRUE(answer.ok) << pj::to_text(answer.value);
  ASSERT_EQ(recoloured.wait_for(kCaptureLimit), std::future_status::ready) << "the recolour never answered";
  EXPECT_TRUE(recoloured.get().ok);
  const auto doc = document(*program, *state);
  const studio::Node* camera_node = nullptr;
  const studio::Node* shape_node = nullptr;
  for (const auto& [id, node] : doc.graph.nodes) {
    const auto* source = doc.graph.get_source(node.source_id);
    if (source != nullptr && source->is<studio::DevicesSource>()) camera_node = &node;
    if (node.source_id == shape_id) shape_node = &node;
  }
  ASSERT_NE(camera_node, nullptr) << "the camera is not in the document";
  ASSERT_NE(shape_node, nullptr);

  // The camera's picture at its node's centre, its parent's place applied (the default studio puts
  // it in its layout). The shape, newer, is drawn over it: it is made transparent first (a shape's
  // colour is drawn opaque whatever its alpha, so through the node's opacity).
  const studio::Node* parent = nullptr;
  for (const auto& [id, node] : doc.graph.nodes)
    if (node.source_id == camera_node->parent_source_id) parent = &node;
  std::array<std::uint32_t, 2> camera_at = centre_of(*camera_node, 640, 480);
  if (parent != nullptr && parent->graphics) {
    const auto& p = *parent->graphics;
    camera_at = {static_cast<std::uint32_t>(std::clamp(p.x + p.scale_x * camera_at[0], 0.0f, float(kWidth - 1))),
                 static_cast<std::uint32_t>(std::clamp(p.y + p.scale_y * camera_at[1], 0.0f, float(kHeight - 1)))};
  }
  const auto cleared = program->invoke("set_node_alpha",
                                       *pj::Value::parse(R"({"id":")" + shape_node->id + R"(","alpha":0})"));
  ASSERT_TRUE(cleared.ok) << pj::to_text(cleared.value);
  // Green (0xff00ff00), through the camera's YUV conversion.
  auto green = [](const Texel& t) { return t.r < 80 && t.g > 180 && t.b < 80; };
  EXPECT_TRUE(wait_until([&] { return shows(camera_at, green); }, kShowLimit))
      << "the camera at (" << camera_at[0] << "," << camera_at[1] << "): " << seen;

  // A camera whose media is not ready yet is drawn as nothing, without a line at every frame.
  const std::string log = sink_->text();
  std::size_t missing = 0;
  for (auto at = log.find("Cannot draw texture"); at != std::string::npos; at = log.find("Cannot draw texture", at + 1))
    ++missing;
  EXPECT_LE(missing, 2u) << "lines of a texture not found while the camera opened";
  EXPECT_EQ(log.find("Timed out waiting"), std::string::npos);
  ASSERT_NO_FATAL_FAILURE(stop(program, state));
  mst::set_fake_devices({});
}

}  // namespace
