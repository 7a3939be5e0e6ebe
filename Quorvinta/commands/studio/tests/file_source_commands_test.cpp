// Media files added from the local disk: generated clips probed for real, the source and node
// they make, and the requests refused before the file is touched.
#include <glib.h>
#include <gst/gst.h>

#include <filesystem>

#include "Quorvinta/store/local_sources.hpp"
#include "source_commands_fixture.hpp"

namespace Quorvinta::commands::studio::testing {
namespace {

using platform::shell::Reply;

// Runs the launch line to its end (at most 60 s); false when it failed.
bool render(const std::string& launch) {
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(launch.c_str(), &error);
  if (pipeline == nullptr) {
    if (error != nullptr) g_error_free(error);
    return false;
  }
  // The state change only starts the pipeline, which runs on its own threads; the wait on the bus
  // below is what makes this function block until the file is written.
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstBus* bus = gst_element_get_bus(pipeline);
  GstMessage* end = gst_bus_timed_pop_filtered(bus, 60 * GST_SECOND,
                                               static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  // A null message means the 60 seconds ran out, so a timeout counts as a failure just as an error
  // message does.
  const bool ok = end != nullptr && GST_MESSAGE_TYPE(end) == GST_MESSAGE_EOS;
  if (end != nullptr) gst_message_unref(end);
  gst_object_unref(bus);
  // An element must be back in the NULL state before its last reference goes. This also closes the
  // output file, so it is complete when a test probes it.
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  return ok;
}

// The clips are rendered once for the whole suite, since encoding is slow, and the tests only read
// them.
class FileSourceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    gst_init(nullptr, nullptr);
    std::string pattern = (std::filesystem::temp_directory_path() / "qv-file-sources-XXXXXX").string();
    // g_mkdtemp overwrites the X's in place and returns the same buffer, so it needs writable
    // memory, and the name is copied before the pattern goes out of scope.
    dir_ = new std::string(g_mkdtemp(pattern.data()));
    // The space, "#" and "%" have special meaning in URIs, so this name shows whether a path
    // survives the probe unaltered. The space is also why the launch line quotes this location.
    const std::string clip = *dir_ + "/clip #1 100%.mp4";
    const std::string portrait = *dir_ + "/portrait.mp4";
    const std::string tone = *dir_ + "/tone.wav";
    // The chain stops at the first failed render and leaves the flag false, which each test
    // asserts before using the clips. "mux." links the audio branch to the muxer named at the end
    // of the line, giving one file with both streams.
    ready_ = render("videotestsrc num-buffers=10 ! video/x-raw,width=1280,height=720,framerate=30/1 ! x264enc speed-preset=ultrafast ! "
                    "mux. audiotestsrc num-buffers=10 ! audio/x-raw,rate=44100,channels=1 ! avenc_aac ! "
                    "mp4mux name=mux ! filesink location=\"" + clip + "\"") &&
             render("videotestsrc num-buffers=3 ! video/x-raw,width=1080,height=1920,framerate=25/1 ! x264enc speed-preset=ultrafast ! "
                    "mp4mux ! filesink location=" + portrait) &&
             render("audiotestsrc num-buffers=20 ! audio/x-raw,rate=48000,channels=2 ! wavenc ! filesink location=" +
                    tone);
  }
  static void TearDownTestSuite() {
    // With an error code, a failed removal is reported there instead of thrown, so cleanup cannot
    // fail the suite.
    std::error_code ignored;
    std::filesystem::remove_all(*dir_, ignored);
    delete dir_;
  }
  static std::string* dir_;
  static bool ready_;
};
std::string* FileSourceTest::dir_ = nullptr;
bool FileSourceTest::ready_ = false;

// The path goes into the JSON unescaped, so it must hold no quote or backslash.
std::string body(const std::string& path, bool remote = false) {
  return R"({"filePath":")" + path + R"(","isRemote":)" + (remote ? "true" : "false") + "}";
}

TEST_F(FileSourceTest, ProbedFilesBecomeSources) {
  ASSERT_TRUE(ready_);
  struct Row {
    const char* file;
    bool video;
    bool audio;
    // The picture is fitted into 1920 x 1080 and centred. The portrait clip is 1080 x 1920: the
    // scale is 1080 / 1920 = 0.5625, its width becomes 607.5, and x is (1920 - 607.5) / 2 =
    // 656.25. The 1280 x 720 clip fills the frame at 1.5. The sound's zeros are not compared.
    float scale, x, y;
  };
  const Row rows[] = {
      {"clip #1 100%.mp4", true, true, 1.5f, 0, 0},
      {"portrait.mp4", true, false, 0.5625f, 656.25f, 0},
      {"tone.wav", false, true, 0, 0, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file);
    const std::string path = *dir_ + "/" + row.file;
    SourceHarness h;
    // The pick must be recorded before the call, as a path the user did not pick is refused.
    h.shell().record_pick(path);
    const sl::StudioState before = h.document();
    Reply reply = h.invoke("add_file_source", body(path));
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    EXPECT_TRUE(reply.value.is_null());
    Added fresh = added(before, h.document());
    ASSERT_EQ(fresh.sources.size(), 1u);
    ASSERT_EQ(fresh.nodes.size(), 1u);
    const auto* file = fresh.sources[0].get_if<sl::FileSource>();
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->name, row.file);
    EXPECT_EQ(file->client_id, "me");
    EXPECT_EQ(file->playback_state, sl::PlaybackState::Stopped);
    EXPECT_FALSE(file->looping || file->restart_when_shown || file->hide_when_done);
    EXPECT_GT(file->duration_ms, 0u);
    EXPECT_EQ(file->video.has_value(), row.video);
    EXPECT_EQ(file->audio.has_value(), row.audio);
    const sl::Node& node = fresh.nodes[0];
    if (row.video) {
      // The device name is the file's name: its directory stays on this machine.
      EXPECT_EQ(file->video->device_name, row.file);
      ASSERT_TRUE(node.graphics);
      EXPECT_FLOAT_EQ(node.graphics->scale_x, row.scale);
      EXPECT_FLOAT_EQ(node.graphics->x, row.x);
      EXPECT_FLOAT_EQ(node.graphics->y, row.y);
      EXPECT_EQ(node.graphics->overflow, sl::Overflow::Visible);
    } else {
      // A file with sound alone still gets a node, but one without graphics data.
      EXPECT_FALSE(node.graphics);
    }
    if (row.audio) {
      EXPECT_EQ(file->audio->device_name, row.file);
      EXPECT_FALSE(file->audio->echo_cancellation);
    }
    EXPECT_EQ(h.events().size(), 1u);
    const auto records = command_records(h, 1);
    ASSERT_EQ(records.size(), 1u);
    // What the other clients get names no directory of this machine, in any form.
    const std::string shared = platform::json::to_text(records[0]);
    EXPECT_EQ(shared.find(*dir_), std::string::npos) << shared;
    // The directory's last component is looked for by itself, because it would still show up if
    // the path were shared in part or percent-encoded.
    EXPECT_EQ(shared.find(std::filesystem::path(*dir_).filename().string()), std::string::npos) << shared;
    EXPECT_EQ(shared.find("file:"), std::string::npos) << shared;
    // The path is this client's own, kept under the stream id for its builder.
    EXPECT_EQ(Quorvinta::store::local_file_path(*h.context()->settings_store, file->stream_id), path);
  }
}

TEST_F(FileSourceTest, RefusedRequestsTouchNothing) {
  ASSERT_TRUE(ready_);
  // This file exists and is readable, so in the "not picked" row the missing pick is the only
  // reason for the refusal.
  const std::string tone = *dir_ + "/tone.wav";
  const std::string missing = *dir_ + "/missing.mp4";
  struct Row {
    const char* what;
    std::string path;
    bool pick;
    bool remote;
    const char* code;
    const char* message;
  };
  // Being picked is necessary but not enough: the path must also be absolute and name an existing
  // file, not a directory. These cases share one code and message, so the reply does not tell them
  // apart; only a remote request gets its own.
  const Row rows[] = {
      {"remote", "https://example.com/a.mp4", false, true, "NotImplemented", "Remote URIs are not supported yet"},
      {"not picked", tone, false, false, "InvalidType", "Unsupported file source location"},
      {"relative", "tone.wav", true, false, "InvalidType", "Unsupported file source location"},
      {"picked but missing", missing, true, false, "InvalidType", "Unsupported file source location"},
      {"a directory", *dir_, true, false, "InvalidType", "Unsupported file source location"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    SourceHarness h;
    if (row.pick) h.shell().record_pick(row.path);
    const sl::StudioState before = h.document();
    Reply reply = h.invoke("add_file_source", body(row.path, row.remote));
    expect_error(reply, row.code, row.message);
    // The reply alone would not reveal a source or node left behind by a refused request.
    expect_untouched(h, before);
  }
}

}  // namespace
}  // namespace Quorvinta::commands::studio::testing
