// Sources added as the page adds them, through the shell's invoke on the application state built
// in this process (a private X server of 1920 x 1080, a sound server of null sinks, llvmpipe): an
// image picked with a service configured is uploaded to the service (the test relay over TLS on
// 127.0.0.1) and lands in the document. The run's exit names the compositor it destroys.
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include "Quorvinta/multiplayer/testing/relay.hpp"
#include "Quorvinta/testing/in_process.hpp"
#include "Quorvinta/testing/in_process_suite.hpp"
#include "Quorvinta/testing/log_text.hpp"
#include "platform/gpu/testing.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/testing/test_context.hpp"
#include "platform/shell/testing/xvfb.hpp"
#include "pulse_server.hpp"
#include "shared_lib/gst/init.hpp"
#include "test_support.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace studio = shared_lib::studio;
namespace pj = platform::json;
using namespace std::chrono_literals;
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
constexpr const char* kSeededToken = "seeded-session-token-2b7d41c9e05a3f86";

using CapturingSink = Quorvinta::testing::LogTextSink;

studio::StudioState document(InProcessProgram& program, const Quorvinta::app::AppState& state) {
  return *program.runtime().block_on(state.studio->read());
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

}  // namespace
