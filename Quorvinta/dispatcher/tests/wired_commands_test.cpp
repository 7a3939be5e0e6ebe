// The commands the dispatcher wires itself, called as the page calls them, through the shell's
// invoke on the application state built in this process (a private X server, a sound server of
// null sinks, a solo studio): each answers its one valid call and refuses the call without its
// required argument with the shell's argument error; outputs added and removed again and again
// during a recording leave the recorder answering; a recording of the programme made with the
// recorder's commands holds the programme's picture.
#include <gtest/gtest.h>
#include <unistd.h>

#include "Quorvinta/testing/in_process.hpp"
#include "Quorvinta/testing/in_process_suite.hpp"
#include "Quorvinta/testing/programme.hpp"
#include "platform/shell/testing/test_context.hpp"
#include "platform/shell/testing/xvfb.hpp"
#include "pulse_server.hpp"
#include "shared_lib/gst/init.hpp"
#include "test_support.hpp"
#include "wired_commands.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace json = platform::json;
using namespace std::chrono_literals;
using Quorvinta::dispatcher::testing::filled;
using Quorvinta::dispatcher::testing::wired_calls;
using Quorvinta::testing::InProcessProgram;
using shared_lib::gst::testing::kSanitized;

constexpr int kStretch = kSanitized ? 5 : 1;
constexpr auto kStartLimit = 120s * kStretch;  // a fresh cache builds the media registry first
constexpr auto kStopLimit = 60s * kStretch;
constexpr auto kRecording = 3s;

// The standard output of a command run by the shell. Its exit status is not read: the program in
// this process may reap the child first; what it printed is checked instead. Read past the
// signals the program's handlers take meanwhile.
std::string output_of(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(::fileno(pipe), buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  ::pclose(pipe);
  return out;
}

struct Rgb {
  int r, g, b;
};

class WiredCommands : public Quorvinta::testing::InProcessSuite {
 protected:
  static void SetUpTestSuite() { prepare_process(QUORVINTA_TEST_HOME); }

  void SetUp() override {
    ASSERT_TRUE(x_.ok()) << x_.error();
    ASSERT_TRUE(pulse_.started());
    ASSERT_TRUE(pulse_.wait_until([&] { return std::filesystem::exists(pulse_.socket()); }));
    Quorvinta::testing::InProcessOptions options;
    options.root = root_.path;
    options.media_dir = media_dir();
    program_.emplace(std::move(options));
    state_ = program_->wait_for_state(kStartLimit);
    ASSERT_TRUE(state_) << "the application state was not built";
  }
  void TearDown() override {
    state_.reset();
    if (program_) {
      EXPECT_TRUE(program_->stop(kStopLimit)) << "the run did not end";
    }
    program_.reset();
  }

  platform::shell::Reply call(const std::string& name, const std::string& body) {
    auto arguments = json::Value::parse(body);
    EXPECT_TRUE(arguments) << name << ": " << body;
    if (!arguments) return {};
    return program_->invoke(name, std::move(*arguments));
  }

  // The recorder's state as `get_recorder_state` answers it.
  json::Value recorder_state() {
    auto reply = call("get_recorder_state", "{}");
    EXPECT_TRUE(reply.ok) << reply.value.dump();
    const auto* current = reply.value.find("currentState");
    return current != nullptr ? *current : json::Value();
  }

  platform::shell::testing::Xvfb x_{1, "1280x720x24"};
  shared_lib::media_stream::testing::PulseServer pulse_;
  platform::shell::testing::TempDir root_;
  platform::shell::testing::TempDir recordings_;
  std::optional<InProcessProgram> program_;
  std::shared_ptr<Quorvinta::app::AppState> state_;
};

TEST_F(WiredCommands, EachAnswersItsFormAndRefusesAMissingArgument) {
  const auto settings = recorder_state();
  ASSERT_NE(settings.find("audioSettings"), nullptr) << settings.dump();
  ASSERT_NE(settings.find("videoSettings"), nullptr) << settings.dump();
  const std::vector<std::pair<std::string, std::string>> values{
      {"dir", recordings_.path.string()},
      {"audio", settings.find("audioSettings")->dump()},
      {"video", settings.find("videoSettings")->dump()}};
  for (const auto& c : wired_calls()) {
    const std::string valid = filled(c.valid, values);
    const auto answered = call(c.name, valid);
    // Read as its form: answered, or refused by the command itself (a monitored source that is
    // not in the studio, say), never with the shell's text.
    if (!answered.ok) {
      EXPECT_FALSE(answered.value.is_string()) << c.name << " " << valid << ": " << answered.value.dump();
    }
    if (c.missing_key == nullptr) continue;
    const std::string missing = filled(c.missing_body, values);
    const auto refused = call(c.name, missing);
    EXPECT_FALSE(refused.ok) << c.name << " " << missing;
    const auto expected =
        json::invalid_args_error(c.name, c.missing_key, json::missing_argument_error(c.name, c.missing_key));
    EXPECT_EQ(refused.value, json::Value(expected.message())) << c.name << " " << missing;
  }
  // The other forms of the recorder's requests: the settings as a two-element array, the status
  // as an object whose one key names it; an array of one element is refused.
  const std::string audio = settings.find("audioSettings")->dump();
  const std::string video = settings.find("videoSettings")->dump();
  const auto as_array = call("update_config", R"({"request":[)" + audio + "," + video + "]}");
  EXPECT_TRUE(as_array.ok) << as_array.value.dump();
  const auto short_array = call("update_config", R"({"request":[)" + audio + "]}");
  EXPECT_FALSE(short_array.ok);
  ASSERT_TRUE(short_array.value.is_string()) << short_array.value.dump();
  EXPECT_EQ(short_array.value.as_string().rfind("invalid args `request` for command `update_config`", 0), 0u)
      << short_array.value.as_string();
  const auto as_object = call("update_recorder_status", R"({"request":{"stopped":null}})");
  ASSERT_TRUE(as_object.ok) << as_object.value.dump();
  EXPECT_EQ(as_object.value.find("currentState")->find("status")->as_string(), "stopped");

  // The file output added by the table is still there; the RTMP one was removed.
  const auto after = recorder_state();
  const auto* outputs = after.find("outputs");
  ASSERT_NE(outputs, nullptr);
  ASSERT_EQ(outputs->as_array().size(), 1u) << outputs->dump();
  EXPECT_EQ(outputs->as_array()[0].find("id")->as_string(), "file::" + recordings_.path.string() + "/wired.mp4");
}

// During a recording, a file output and an RTMP output (to a port nothing listens on) are each
// added and removed twenty times, in the page's forms: every call is answered, the recorder ends
// with no outputs and still answers, and the run then ends cleanly (the fixture's stop).
TEST_F(WiredCommands, OutputsAddedAndRemovedTwentyTimesLeaveTheRecorderAnswering) {
  const auto live = call("update_recorder_status", R"({"request":"live"})");
  ASSERT_TRUE(live.ok) << live.value.dump();
  for (int i = 0; i < 20; ++i) {
    const std::string name = "take-" + std::to_string(i) + ".mp4";
    json::Value file = json::Value::object();
    file["request"]["filename"] = name;
    file["request"]["path"] = recordings_.path.string();
    const auto added = program_->invoke("add_file_output", file);
    ASSERT_TRUE(added.ok) << i << ": " << added.value.dump();
    const std::string file_id = "file::" + recordings_.path.string() + "/" + name;
    const auto removed = call("remove_output", R"({"id":")" + file_id + R"("})");
    ASSERT_TRUE(removed.ok) << i << ": " << removed.value.dump();

    const std::string rtmp_id = "rtmp-" + std::to_string(i);
    const auto streamed =
        call("add_rtmp_output", R"({"request":{"id":")" + rtmp_id + R"(","url":"rtmp://127.0.0.1:9/live/x"}})");
    ASSERT_TRUE(streamed.ok) << i << ": " << streamed.value.dump();
    const auto unstreamed = call("remove_output", R"({"id":")" + rtmp_id + R"("})");
    ASSERT_TRUE(unstreamed.ok) << i << ": " << unstreamed.value.dump();
  }
  const auto state = recorder_state();
  const auto* outputs = state.find("outputs");
  ASSERT_NE(outputs, nullptr) << state.dump();
  EXPECT_TRUE(outputs->as_array().empty()) << outputs->dump();
  const auto ended = call("update_recorder_status", R"({"request":"ended"})");
  EXPECT_TRUE(ended.ok) << ended.value.dump();
}

// A shape in the middle half of the programme, recorded for three seconds as the page records:
// the file holds an H.264 stream of about that length whose frames show the shape there.
TEST_F(WiredCommands, ARecordingHoldsTheProgrammeWithItsShape) {
  // A green rectangle of half the canvas' width and its full height: fitted at scale 1, centred.
  const auto shape = call(
      "add_shape_source",
      R"({"args":{"shapeType":"rectangle","color":[0,1,0,1],"width":960,"height":1080,"cornerRadius":0}})");
  ASSERT_TRUE(shape.ok) << shape.value.dump();
  // Recorded once the programme shows it whole: a new node fades in, slower on a loaded machine
  // or in a sanitizer build than the recording lasts.
  const bool shown = platform::shell::testing::wait_until(
      [&] {
        const auto pixels = Quorvinta::testing::programme(*program_, *state_, 1920, 1080);
        if (pixels.empty()) return false;
        const std::size_t at = (std::size_t{540} * 1920 + 960) * 4;  // B, G, R, A
        auto c = [&](std::size_t k) { return std::to_integer<int>(pixels[at + k]); };
        return c(1) > 240 && c(2) < 16 && c(0) < 16;
      },
      30s * kStretch);
  ASSERT_TRUE(shown) << "the shape never showed whole in the programme";
  const auto live = call("update_recorder_status", R"({"request":"live"})");
  ASSERT_TRUE(live.ok) << live.value.dump();
  json::Value file = json::Value::object();
  file["request"]["filename"] = "take.mp4";
  file["request"]["path"] = recordings_.path.string();
  const auto added = program_->invoke("add_file_output", file);
  ASSERT_TRUE(added.ok) << added.value.dump();
  // The recording runs for three seconds of the clock.
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(platform::shell::testing::wait_until(
      [&] { return std::chrono::steady_clock::now() - started >= kRecording; }, kRecording + 5s));
  const auto ended = call("update_recorder_status", R"({"request":"ended"})");
  ASSERT_TRUE(ended.ok) << ended.value.dump();
  const auto& completed = ended.value.find("completedOutputs")->as_array();
  ASSERT_EQ(completed.size(), 1u) << ended.value.dump();

  const std::string path = (recordings_.path / "take.mp4").string();
  const auto probed = json::Value::parse(output_of(
      "ffprobe -v error -select_streams v:0 -count_frames -show_entries stream=codec_name,width,height,nb_read_frames"
      ":format=duration -of json '" +
      path + "'"));
  ASSERT_TRUE(probed) << "ffprobe could not read " << path;
  const auto& streams = probed->find("streams")->as_array();
  ASSERT_EQ(streams.size(), 1u) << probed->dump();
  EXPECT_EQ(streams[0].find("codec_name")->as_string(), "h264");
  const int width = static_cast<int>(streams[0].find("width")->as_u64());
  const int height = static_cast<int>(streams[0].find("height")->as_u64());
  const double duration = std::stod(probed->find("format")->find("duration")->as_string());
  // A sanitizer build may render below the frame rate, so its file can hold less than the clock.
  EXPECT_GT(duration, kSanitized ? 0.5 : 2.0);
  EXPECT_LT(duration, 5.0);

  // The recording's last video frame, picked by its number among the video's own frames (the
  // file's duration is its longest stream's: on a loaded machine the video can start after the
  // sound, so a time near the file's end can lie past the last video frame). A loaded machine may
  // draw the shape's first frames late, still fading in, well into the recording.
  const int frames = std::stoi(streams[0].find("nb_read_frames")->as_string());
  ASSERT_GT(frames, 0) << probed->dump();
  const std::string frame_path = (recordings_.path / "frame.rgb").string();
  const std::string decoding =
      output_of("ffmpeg -v error -nostdin -y -i '" + path + "' -map 0:v:0 -vf 'select=eq(n\\," +
                std::to_string(frames - 1) + ")' -frames:v 1 -f rawvideo -pix_fmt rgb24 '" + frame_path + "' 2>&1");
  std::ifstream frame_file(frame_path, std::ios::binary);
  const std::string frame((std::istreambuf_iterator<char>(frame_file)), std::istreambuf_iterator<char>());
  ASSERT_EQ(frame.size(), static_cast<std::size_t>(width) * height * 3) << "no decoded frame: " << decoding;
  auto pixel = [&](double x, double y) {
    const std::size_t at = (static_cast<std::size_t>(y * height) * width + static_cast<std::size_t>(x * width)) * 3;
    return Rgb{static_cast<unsigned char>(frame[at]), static_cast<unsigned char>(frame[at + 1]),
               static_cast<unsigned char>(frame[at + 2])};
  };
  // Green clearly dominant: a loaded machine may record the shape while it still fades in.
  auto green = [](Rgb c) { return c.g > 120 && c.r < 60 && c.b < 60; };
  for (double x : {0.3, 0.5, 0.7}) {
    const Rgb c = pixel(x, 0.5);
    EXPECT_TRUE(green(c)) << "at " << x << ": " << c.r << "," << c.g << "," << c.b;
  }
  for (double x : {0.1, 0.9}) {
    const Rgb c = pixel(x, 0.5);
    EXPECT_FALSE(green(c)) << "outside the shape at " << x << ": " << c.r << "," << c.g << "," << c.b;
  }
}

}  // namespace
