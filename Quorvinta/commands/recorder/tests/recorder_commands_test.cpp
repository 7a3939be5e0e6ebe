// The recorder commands called in-process: exact replies, the compositor told only of a new
// size, the programme stream activated before a start, and the arguments the shell reads.
#include <glib.h>

#include <atomic>
#include <fstream>

#include "Quorvinta/commands/recorder.hpp"
#include "platform/json/arguments.hpp"
#include "platform/runtime/mpsc.hpp"
#include "support.hpp"

namespace {

using namespace recorder::testing;
namespace cmd = Quorvinta::commands::recorder;
namespace ese = shared_lib::media_stream::events::ephemeral_stream_events;
using shared_lib::gst::testing::poll_until;
using namespace std::chrono_literals;

::testing::Environment* const media_env =
    ::testing::AddGlobalTestEnvironment(new shared_lib::gst::testing::MediaEnvironment);

// The media stream manager's ephemeral side: the programme stream is registered or not.
struct FakeStreams {
  // Atomic because a test changes it from its own thread while serve reads it in a runtime task.
  std::atomic<bool> registered{true};
  // Counts requests, not successes: a refused activation is included.
  std::atomic<int> activations{0};
  std::atomic<int> deactivations{0};
  // Empty until the constructor's body has made the channel, as sender and receiver are created
  // together.
  std::optional<ese::Sender> sender;

  FakeStreams() {
    auto [tx, rx] = platform::runtime::unbounded_channel<ese::EphemeralStreamCommand>();
    sender.emplace(std::move(tx));
    // The task holds a plain pointer to this object, so the object has to outlive the commands
    // sent to it.
    runtime().spawn(serve(this, std::move(rx)));
  }
  static boost::asio::awaitable<void> serve(FakeStreams* self,
                                            platform::runtime::MpscReceiver<ese::EphemeralStreamCommand> rx) {
    for (;;) {
      auto received = co_await rx.receive();
      // An empty result means the channel is closed, which ends the task without touching self
      // again.
      if (!received) co_return;
      if (auto* activate = std::get_if<ese::ActivateStream>(&*received)) {
        ++self->activations;
        if (self->registered) {
          activate->reply.send(shared_lib::Result<void>{});
        } else {
          // The status test checks this message word for word, to show that the stream's error
          // reaches the caller of the command unchanged.
          activate->reply.send(shared_lib::errors::ApplicationError::generic(
              shared_lib::errors::ErrorCode::NotFound,
              "Failed to activate ephemeral stream, not found", activate->key.to_channel_name()));
        }
      } else if (auto* deactivate = std::get_if<ese::DeactivateStream>(&*received)) {
        // Deactivation succeeds whether or not the stream is registered.
        ++self->deactivations;
        deactivate->reply.send(shared_lib::Result<void>{});
      }
    }
  }
};

struct Fixture {
  // Declared before the context, whose initialiser copies the sender. Members are built in
  // declaration order, so moving it below would read a sender that does not exist yet.
  FakeStreams streams;
  std::vector<cmd::UpdateOutputConfig> told;
  std::mutex told_mutex;
  cmd::RecorderCommandContext context{
      std::make_shared<cmd::RecorderSlot>(make_recorder()),
      [this](cmd::UpdateOutputConfig config) -> boost::asio::awaitable<shared_lib::Result<void>> {
        // The command appends from a runtime task. Tests look at the list once run has returned,
        // when that command is over.
        std::lock_guard lock(told_mutex);
        told.push_back(config);
        co_return shared_lib::Result<void>{};
      },
      *streams.sender};

  ~Fixture() {
    // Takes the recorder from the slot rather than remembering the first one, since a rebuild may
    // have replaced it during the test.
    auto current = run(context.recorder->read());
    (void)run((*current)->destroy());
  }
  // Runs a command that is expected to succeed. A failure is recorded with its error text and
  // answered as an empty string, so the test continues and the later checks on the reply fail too.
  std::string ok(boost::asio::awaitable<shared_lib::Result<std::string>> task) {
    auto result = run(std::move(task));
    EXPECT_TRUE(result) << (result ? "" : result.error().to_string());
    return result ? *result : "";
  }
};

// The settings of the recorder the fixture starts with, as they appear in a reply. The adjacent
// raw strings join into one, and since whole replies are compared, the order of the keys counts.
const std::string kSettings =
    R"("audioSettings":{"mimetype":"Raw","sampleRate":48000,"channels":2,"bitrate":128000,)"
    R"("layout":"Interleaved","format":"F32LE","streamId":null},)"
    R"("videoSettings":{"mimetype":"Raw","width":640,"height":360,"framerate":30.0,"bitrate":2000,)"
    R"("format":"bgra","streamId":null})";

TEST(RecorderCommands, ExactReplies) {
  Fixture f;
  auto dir = fresh_dir("commands-replies");
  // Built the way the command derives it, so the test pins the form of the id as well as its
  // presence.
  const std::string file_id = "file::" + dir.string() + "/a.mp4";
  EXPECT_EQ(f.ok(cmd::get_recorder_state(f.context)),
            R"({"currentState":{)" + kSettings + R"(,"outputs":[],"status":"stopped"},"completedOutputs":[]})");
  // The reply has no durationMs key: the file has not been finished, so there is no length to
  // tell.
  EXPECT_EQ(f.ok(cmd::add_file_output(f.context, {"a.mp4", dir.string()})),
            R"({"id":")" + file_id + R"(","output":{"type":"file","path":")" + dir.string() +
                R"(","filename":"a.mp4"},"state":"Active"})");
  // Same directory and filename, hence the same id as above.
  auto again = run(cmd::add_file_output(f.context, {"a.mp4", dir.string()}));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().inner().message, "Output already exists");
  // The command's own reply keeps the stream key. The output is already Active although the
  // recorder has not been started.
  EXPECT_EQ(f.ok(cmd::add_rtmp_output(f.context, {"r", "rtmp://127.0.0.1:9/live/secret"})),
            R"({"id":"r","output":{"type":"rtmp","url":"rtmp://127.0.0.1:9/live/secret"},"state":"Active"})");
  // The controller server's copy hides the stream key.
  auto redacted = run(cmd::read_recorder_state(f.context, true));
  for (const auto& output : redacted.current_state.outputs) {
    if (auto* rtmp = std::get_if<recorder::output_kind::Rtmp>(&output.output)) {
      EXPECT_EQ(rtmp->url, "rtmp://127.0.0.1:9/live/***");
    }
  }
  // Removal also answers the full URL, which shows that the redacted read above altered only its
  // own copy.
  EXPECT_EQ(f.ok(cmd::remove_output(f.context, "r")),
            R"({"id":"r","output":{"type":"rtmp","url":"rtmp://127.0.0.1:9/live/secret"},"state":"Active"})");
  // The id went with the first removal, so a second one finds nothing.
  auto missing = run(cmd::remove_output(f.context, "r"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().inner().message, "Cannot find output");
  // A stopped recorder keeps its outputs across a restart.
  const std::string restarted = f.ok(cmd::restart_recorder(f.context));
  // The RTMP output was removed earlier, so the file must come first in the list.
  EXPECT_NE(restarted.find(R"("outputs":[{"id":")" + file_id), std::string::npos) << restarted;
  EXPECT_NE(restarted.find(R"("status":"stopped"},"completedOutputs":[]})"), std::string::npos);
}

TEST(RecorderCommands, UpdateConfigTellsTheCompositorOnlyOfANewSize) {
  Fixture f;
  cmd::UpdateRecorderConfigRequest same{default_audio(), video_of(640, 360)};
  // The size equals the fixture's 640x360, while the bitrate moves from 2000 to 3000. The settings
  // do change, yet no message is due.
  same.video_settings.bitrate = 3000;
  const std::string reply = f.ok(cmd::update_config(f.context, same));
  EXPECT_NE(reply.find(R"("bitrate":3000)"), std::string::npos);
  EXPECT_TRUE(f.told.empty());
  const std::string resized = f.ok(cmd::update_config(f.context, {default_audio(), video_of(1280, 720)}));
  EXPECT_NE(resized.find(R"("width":1280,"height":720)"), std::string::npos);
  // Exactly one message for the two updates so far, and it carries the new size.
  ASSERT_EQ(f.told.size(), 1u);
  EXPECT_EQ(f.told[0].width, 1280u);
  EXPECT_EQ(f.told[0].height, 720u);
  // Refused settings: the recorder and the compositor are left as they are.
  auto refused = run(cmd::update_config(f.context, {default_audio(), video_of(1281, 720)}));
  ASSERT_FALSE(refused);
  // A width of 1281 differs from the current 1280, so a command that went on past the refusal
  // would have sent a second message. The count staying at 1 shows that it returned earlier.
  EXPECT_EQ(f.told.size(), 1u);
  EXPECT_NE(f.ok(cmd::get_recorder_state(f.context)).find(R"("width":1280)"), std::string::npos);
}

TEST(RecorderCommands, StatusFollowsTheProgrammeStream) {
  Fixture f;
  Feeds feeds;
  // Makes the fake refuse the activation, to check that a recorder is not started without its
  // programme stream.
  f.streams.registered = false;
  auto refused = run(cmd::update_recorder_status(f.context, recorder::RecorderStatus::Live));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().inner().message, "Failed to activate ephemeral stream, not found");
  EXPECT_NE(f.ok(cmd::get_recorder_state(f.context)).find(R"("status":"stopped")"), std::string::npos);

  f.streams.registered = true;
  auto dir = fresh_dir("commands-status");
  f.ok(cmd::add_file_output(f.context, {"s.mp4", dir.string()}));
  EXPECT_NE(f.ok(cmd::update_recorder_status(f.context, recorder::RecorderStatus::Live))
                .find(R"("status":"live")"), std::string::npos);
  // One refused request and one granted.
  EXPECT_EQ(f.streams.activations, 2);
  const std::string file = (dir / "s.mp4").string();
  // Waits for the content instead of a fixed time: up to 60 s until the file probes as at least 2
  // s long. The steps after it then work on a file that really holds media.
  ASSERT_TRUE(poll_until([&] { return probed_seconds(file) >= 2.0; }, 60s));
  const std::string stopped = f.ok(cmd::update_recorder_status(f.context, recorder::RecorderStatus::Stopped));
  EXPECT_NE(stopped.find(R"("status":"stopped"},"completedOutputs":[]})"), std::string::npos);
  // Stopping leaves the file among the recorder's outputs, still Active, so the next start can use
  // it again without adding it.
  EXPECT_NE(stopped.find(R"("filename":"s.mp4"},"state":"Active")"), std::string::npos);
  EXPECT_NE(f.ok(cmd::update_recorder_status(f.context, recorder::RecorderStatus::Live))
                .find(R"("status":"live")"), std::string::npos);
  const std::string ended = f.ok(cmd::update_recorder_status(f.context, recorder::RecorderStatus::Ended));
  // Here stopped is the status of the replacement, which starts empty; the file has moved to the
  // completed list.
  EXPECT_NE(ended.find(R"("outputs":[],"status":"stopped"},"completedOutputs":[{)"), std::string::npos) << ended;
  // The duration appears now that the file is finished, unlike in the reply to adding it.
  EXPECT_NE(ended.find(R"("filename":"s.mp4","durationMs":)"), std::string::npos) << ended;
  EXPECT_NE(ended.find(R"("state":"Ended"}])"), std::string::npos) << ended;
  // One from stopping and one from ending.
  EXPECT_EQ(f.streams.deactivations, 2);
}

TEST(RecorderCommands, ArgumentsAsTheShellReadsThem) {
  // A status is accepted as a plain string or as an object with a null value. Names are
  // case-sensitive, so Live is refused, and so are an unknown name, a value other than null and a
  // missing argument.
  const struct {
    const char* json;
    bool accepted;
  } cases[] = {
      {R"({"request":"live"})", true},   {R"({"request":"ended"})", true},
      {R"({"request":{"stopped":null}})", true}, {R"({"request":"Live"})", false},
      {R"({"request":"paused"})", false}, {R"({"request":{"live":1}})", false},
      {R"({})", false},
  };
  for (const auto& c : cases) {
    auto args = platform::json::Value::parse(c.json);
    // Each text has to be valid JSON, so that a refusal below comes from reading the argument and
    // not from the parser.
    ASSERT_TRUE(args) << c.json;
    auto read = platform::json::read_argument<recorder::RecorderStatus>("update_recorder_status",
                                                                        "request", *args);
    EXPECT_EQ(bool(read), c.accepted) << c.json;
  }
  // The unknown key is ignored, and the absent path reads as none, which selects the Videos
  // folder.
  auto file = platform::json::Value::parse(R"({"request":{"filename":"a.mp4","extra":1}})");
  auto read = platform::json::read_argument<cmd::AddFileOutputRequest>("add_file_output", "request", *file);
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->path.has_value());
  // The url is not optional, so leaving it out refuses the whole request.
  auto rtmp = platform::json::Value::parse(R"({"request":{"id":"x"}})");
  EXPECT_FALSE(platform::json::read_argument<cmd::AddRtmpOutputRequest>("add_rtmp_output", "request", *rtmp));
}

TEST(RecorderCommands, FilesGoToTheVideosFolderByDefault) {
  auto home = fresh_dir("xdg");
  // The space in the name checks that the folder is carried into path and id exactly as
  // configured.
  auto videos = home / "My Videos";
  std::filesystem::create_directories(videos);
  // Unconfigured first: GLib keeps a folder it once found across reloads.
  ASSERT_EQ(::setenv("XDG_CONFIG_HOME", home.c_str(), 1), 0);
  // Makes GLib look again under the new configuration directory, which has no user-dirs.dirs file
  // yet.
  g_reload_user_special_dirs_cache();
  Fixture f;
  auto none = run(cmd::add_file_output(f.context, {"w.mp4", std::nullopt}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().inner().message, "Failed to get user directories");
  { std::ofstream(home / "user-dirs.dirs") << "XDG_VIDEOS_DIR=\"" << videos.string() << "\"\n"; }
  // The file has been written and closed by now. Without a second reload GLib would keep answering
  // from what it read before.
  g_reload_user_special_dirs_cache();
  const std::string reply = f.ok(cmd::add_file_output(f.context, {"v.mp4", std::nullopt}));
  EXPECT_EQ(reply, R"({"id":"file::)" + videos.string() + R"(/v.mp4","output":{"type":"file","path":")" +
                       videos.string() + R"(","filename":"v.mp4"},"state":"Active"})");
}

}  // namespace
