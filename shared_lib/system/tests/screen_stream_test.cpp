// Screen sources through the media stream manager as the program builds them: a private X
// server of 1920x1080 split into two RandR monitors ("first" and "second"), a PulseAudio daemon
// with a null sink, and windows of a small X client (screen_test_window) that can play a tone.
// Displays come from the real monitor device provider, windows are found by title and path,
// sound comes from the real loopback capture; frames are read where the compositor's texture
// takes them (the texture source's appsink).
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio_support.hpp"
#include "manager_support.hpp"
#include "platform/shell/testing/xvfb.hpp"
#include "pulse_server.hpp"
#include "shared_lib/system/screen_stream.hpp"

// Last: Xlib's macros would clash with the names of the headers above.
#include <X11/Xlib.h>

// Drives the media stream manager from studio sources to delivered frames and samples.
// ScreenStreams brings up both servers and the monitors before it starts the manager; a test then
// paints the screen or opens a window, syncs a studio::Source and reads pictures through a
// FrameProbe and sound through a channel reader. Child and TestWindow exchange lines over pipes,
// so a test knows that a window is up, resized or gone before it looks at frames. Frames arrive on
// streaming threads while the test thread polls, so FrameProbe guards what the two share with a
// mutex.
extern char** environ;

namespace shared_lib::system {
namespace {

namespace ie = media_stream::events::internal_events;
using media_stream::MediaStream;
using media_stream::MediaStreamBuildRequest;
using media_stream::MediaStreamManagerState;
using media_stream::MediaStreamSourceType;
using media_stream::MediaTrackKind;
using media_stream::testing::ManagerFixture;
using media_stream::testing::studio_of;
using gst::testing::poll_until;

// Initialised before main, so the environment is registered before the tests run. GoogleTest takes
// ownership of the object, so nothing here deletes it.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new gst::testing::MediaEnvironment);

// Plain 0xRRGGBB numbers: the same value is given to X as a background pixel, printed as hex for
// the test window, and compared with what Frame::rgb reads back.
constexpr unsigned long kGreen = 0x30c060;
constexpr unsigned long kRed = 0xc02020;
constexpr unsigned long kBlue = 0x2040d0;
constexpr unsigned long kGrey = 0x808080;

// Window sources carry this path as their capture id. canonical resolves symbolic links and throws
// if the program does not exist.
std::string test_window_path() { return std::filesystem::canonical(QUORVINTA_SCREEN_TEST_WINDOW).string(); }

// A child process, stopped by its pid (and waited for) when it goes.
class Child {
 public:
  // `talk`: the child's standard input and output are pipes of ours.
  explicit Child(std::vector<std::string> args, bool talk = false) {
    // The pointers lead into `args`, which is taken by value and lives until the constructor
    // returns, long enough for the spawn. The list has to end in a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Close-on-exec keeps the pipes' original descriptors out of the child; the copies made by
    // dup2 as 0 and 1 stay open. Otherwise the child would hold the write end of its own input and
    // never see it close.
    if (talk && ::pipe2(in, O_CLOEXEC) == 0 && ::pipe2(out, O_CLOEXEC) == 0) {
      posix_spawn_file_actions_adddup2(&actions, in[0], 0);
      posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    }
    // Searches PATH, so a bare name such as "gst-launch-1.0" works. A pid of 0 marks a child that
    // never started.
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    if (talk) {
      ::close(in[0]);
      ::close(out[1]);
      // What remains are our two ends. As the child's end of the output is closed on this side, a
      // read reports end of file once the child has gone.
      to_ = in[1];
      from_ = out[0];
    }
  }
  ~Child() {
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
    // Without this check a pid of 0 would make kill signal the test's own process group.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // Waiting leaves no zombie, and it means the child is gone when the destructor returns, so its
    // window and tone do not reach into what follows.
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // A copy would close the same descriptors and signal the same pid a second time.
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // The next line the child writes, or none by the deadline.
  std::optional<std::string> line(std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // The buffer is searched before reading, since one read may bring several lines or a part of
      // one: from "ok\nrea" this returns "ok" and keeps "rea" for the next call.
      if (auto end = buffered_.find('\n'); end != std::string::npos) {
        std::string out = buffered_.substr(0, end);
        buffered_.erase(0, end + 1);
        return out;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{from_, POLLIN, 0};
      // A timeout or an interrupted wait goes round again, and the check above ends the loop once
      // no time is left.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[256];
      const ssize_t n = ::read(from_, chunk, sizeof chunk);
      // End of file or a read error gives up at once, so a child that has died does not cost the
      // whole limit.
      if (n <= 0) return std::nullopt;
      buffered_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // Sends a command and waits for its "ok".
  bool ask(const std::string& command) {
    const std::string text = command + "\n";
    if (::write(to_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return false;
    // Replies are matched by order alone, so each command has to be answered before the next is
    // sent. An empty optional differs from "ok", so a silent or dead child counts as failure.
    return line() == std::optional<std::string>("ok");
  }

 private:
  pid_t pid_ = 0;
  int to_ = -1, from_ = -1;
  std::string buffered_;
};

// A test window of one colour; its process plays a tone of `tone_hz` when given.
class TestWindow {
 public:
  TestWindow(const std::string& title, int width, int height, unsigned long rgb, std::optional<int> tone_hz = {})
      : child_(args(title, width, height, rgb, tone_hz), true) {
    // Blocks until the child's first line, so a window for which ok() holds has reported itself
    // before any source refers to it.
    auto ready = child_.line();
    ok_ = ready && ready->rfind("ready ", 0) == 0;
  }
  bool ok() const { return ok_; }
  pid_t pid() const { return child_.pid(); }
  bool resize(int width, int height) {
    return child_.ask("resize " + std::to_string(width) + " " + std::to_string(height));
  }
  bool destroy() { return child_.ask("destroy"); }

 private:
  static std::vector<std::string> args(const std::string& title, int width, int height, unsigned long rgb,
                                       std::optional<int> tone_hz) {
    // Six hex digits and the terminator need seven bytes: 0x30c060 becomes "30c060", and the zero
    // padding keeps a small value at six digits.
    char colour[8];
    std::snprintf(colour, sizeof colour, "%06lx", rgb);
    std::vector<std::string> out{test_window_path(), title, std::to_string(width), std::to_string(height), colour};
    // The tone comes last and is left out when not given, so a silent window gets one argument
    // fewer.
    if (tone_hz) out.push_back(std::to_string(*tone_hz));
    return out;
  }
  Child child_;
  bool ok_ = false;
};

// The frames of a texture source's appsink (BGRA): their count, size and, on request, a copy of
// the next one.
class FrameProbe {
 public:
  explicit FrameProbe(GstElement* app_sink) {
    pad_ = gst_element_get_static_pad(app_sink, "sink");
    // The callback gets `this` and runs on the streaming thread, so the object must stay where it
    // is; that is also why copying is ruled out below.
    id_ = gst_pad_add_probe(pad_, GST_PAD_PROBE_TYPE_BUFFER, &FrameProbe::on_buffer, this, nullptr);
  }
  ~FrameProbe() {
    // The probe goes first, while the pad reference taken in the constructor still keeps the pad
    // alive.
    gst_pad_remove_probe(pad_, id_);
    gst_object_unref(pad_);
  }
  FrameProbe(const FrameProbe&) = delete;
  FrameProbe& operator=(const FrameProbe&) = delete;

  struct Frame {
    std::string format;
    int width = 0, height = 0;
    std::vector<std::uint8_t> bgra;
    // Every pixel's alpha is 0xff (a screen's padding byte does not come through as transparency).
    bool opaque() const {
      // Alpha is the fourth byte of each BGRA pixel, so the walk starts at 3 and steps by 4. A
      // frame without pixels is not opaque, so a wait that got nothing cannot pass.
      for (std::size_t i = 3; i < bgra.size(); i += 4) {
        if (bgra[i] != 0xff) return false;
      }
      return !bgra.empty();
    }
    // 0xRRGGBB at (x, y).
    unsigned long rgb(int x, int y) const {
      // Rows are packed without padding: (240, 300) in a 960 wide frame is at (300 x 960 + 240) x
      // 4 = 1152960. Nothing is range-checked, so callers make sure of the width or of a filled
      // frame first.
      const std::uint8_t* p = bgra.data() + (static_cast<std::size_t>(y) * width + x) * 4;
      return (static_cast<unsigned long>(p[2]) << 16) | (p[1] << 8) | p[0];
    }
  };

  std::size_t frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  // The first frame for which `done` holds, or the last one seen by the deadline.
  template <class Done>
  Frame wait_for(Done done) {
    Frame last;
    // Each round either asks for a copy or takes the one that arrived. Copying on request spares
    // the streaming thread a full copy of frames nobody looks at.
    poll_until([&] {
      {
        std::lock_guard lock(mutex_);
        if (!copied_) {
          want_ = true;
          return false;
        }
        last = std::move(*copied_);
        copied_.reset();
      }
      // Runs after the lock is released, so a slow check does not hold up the streaming thread.
      // `last` keeps the frame even when the check fails, which lets the tests report what was
      // really seen.
      return done(last);
    });
    return last;
  }

 private:
  static GstPadProbeReturn on_buffer(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    auto* self = static_cast<FrameProbe*>(data);
    std::lock_guard lock(self->mutex_);
    // Counted before the request is looked at, so frames() grows with each buffer whether or not a
    // copy is wanted.
    ++self->frames_;
    if (!self->want_) return GST_PAD_PROBE_OK;
    GstCaps* caps = gst_pad_get_current_caps(pad);
    // Here, and when a buffer cannot be mapped or is too small, want_ stays set and the next
    // buffer gets its turn.
    if (!caps) return GST_PAD_PROBE_OK;
    Frame frame;
    const GstStructure* s = gst_caps_get_structure(caps, 0);
    gst_structure_get_int(s, "width", &frame.width);
    gst_structure_get_int(s, "height", &frame.height);
    if (const char* format = gst_structure_get_string(s, "format")) frame.format = format;
    gst_caps_unref(caps);
    GstMapInfo map;
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      if (map.size >= static_cast<gsize>(frame.width) * frame.height * 4) {
        // The pixels are copied because the mapped memory is not ours once the buffer is unmapped.
        frame.bgra.assign(map.data, map.data + static_cast<gsize>(frame.width) * frame.height * 4);
        self->copied_ = std::move(frame);
        self->want_ = false;
      }
      gst_buffer_unmap(buffer, &map);
    }
    return GST_PAD_PROBE_OK;
  }

  GstPad* pad_ = nullptr;
  gulong id_ = 0;
  // Guards the three members below, which the streaming thread writes and the test thread reads.
  mutable std::mutex mutex_;
  std::size_t frames_ = 0;
  bool want_ = false;
  std::optional<Frame> copied_;
};

studio::Source screen_source(const std::string& id, studio::CaptureType type, const std::string& name,
                             const std::string& capture_id, std::optional<std::string> audio_device,
                             const std::string& video_device, std::string client_id = "client") {
  // The id doubles as the key and gives the stream id, so "screen-1" belongs to "stream-screen-1".
  // With no audio device the source has no sound at all.
  studio::ScreenSource screen;
  screen.id = id;
  screen.key = id;
  screen.client_id = std::move(client_id);
  screen.stream_id = "stream-" + id;
  screen.capture_id = capture_id;
  screen.capture_type = std::move(type);
  screen.name = name;
  if (audio_device) screen.audio = studio::AudioSourceData::make(*audio_device);
  // The 1280x720 is the source's own setting; the window test relies on it differing from the
  // window's real size.
  screen.video = studio::VideoSourceData{video_device, 1280, 720, 30, false, std::nullopt};
  return studio::Source{screen};
}

studio::Source display_source(const std::string& id, const std::string& monitor,
                              std::optional<std::string> audio_device = {}) {
  // For a display the monitor's name is both the capture id and the video device.
  return screen_source(id, studio::source::capture_type::Display{}, "Display " + monitor, monitor, std::move(audio_device),
                       monitor);
}

studio::Source window_source(const std::string& id, const std::string& title,
                             std::optional<std::string> audio_device = {}) {
  // For a window the title is the source's name and the program's path the capture id. The video
  // device gets a different text, so a match on the title cannot come from it.
  return screen_source(id, studio::source::capture_type::Window{}, title, test_window_path(), std::move(audio_device),
                       title + " picture");
}

// The source has to hold a ScreenSource; any other kind would leave a null pointer to dereference.
studio::ScreenSource& as_screen(studio::Source& source) { return *source.get_if<studio::ScreenSource>(); }

struct ScreenStreams : ManagerFixture {
  platform::shell::testing::Xvfb x{1, "1920x1080x24"};
  media_stream::testing::PulseServer pulse;
  Display* display = nullptr;

  void SetUp() override {
    ASSERT_TRUE(x.ok()) << x.error();
    ASSERT_TRUE(pulse.started());
    // A started daemon may not take connections yet, so this polls until a client gets an answer.
    ASSERT_TRUE(pulse.wait_until([] { return std::system("pactl info >/dev/null 2>&1") == 0; }));
    // The screen as two monitors side by side, before the device monitor first lists them.
    ASSERT_EQ(std::system("xrandr --setmonitor first 960/254x1080/286+0+0 screen >/dev/null"), 0);
    // Each monitor is 960x1080: "first" begins at x = 0 and "second" at x = 960, and together they
    // fill the 1920 pixels.
    ASSERT_EQ(std::system("xrandr --setmonitor second 960/254x1080/286+960+0 none >/dev/null"), 0);
    // A null name means the display in DISPLAY, the one the xrandr calls above use as well.
    display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    ManagerFixture::SetUp();
    // Comes last, when the X server, the sound daemon and both monitors are in place for the
    // manager to find.
    start({.screen_builder = screen_stream_builder()});
  }
  void TearDown() override {
    // The manager goes down before the painted windows disappear with the connection, so no
    // capture is still reading the screen then.
    ManagerFixture::TearDown();
    if (display) XCloseDisplay(display);
  }

  // An override-redirect window of one colour over the rectangle, above everything.
  void paint(int left, int top, int width, int height, unsigned long rgb) {
    XSetWindowAttributes a{};
    a.background_pixel = rgb;
    a.override_redirect = True;
    Window w = XCreateWindow(display, DefaultRootWindow(display), left, top, width, height, 0, CopyFromParent,
                             InputOutput, CopyFromParent, CWBackPixel | CWOverrideRedirect, &a);
    XMapRaised(display, w);
    XSync(display, False);
  }

  std::unique_ptr<FrameProbe> watch_frames(const studio::Source& source) {
    // Null when the source has no video track or its track is not a texture source, so callers
    // assert on it. The probe holds its own pad reference and is used after the state has been let
    // go.
    return with_state([&](MediaStreamManagerState& s) -> std::unique_ptr<FrameProbe> {
      const media_stream::VideoTrack* track = media_stream::state::video_track_of_source(s, source);
      auto* texture = track ? dynamic_cast<gst::video::bridge::GstTextureSource*>(track->source.get()) : nullptr;
      return texture ? std::make_unique<FrameProbe>(texture->app_sink()) : nullptr;
    });
  }

  // Listens to the source's audio track through a channel of its bridge.
  std::unique_ptr<gst::testing::ChannelReader> listen(const studio::Source& source, const std::string& channel) {
    // Takes a shared pointer out of the state, so the blocking activation below happens after the
    // state access has ended.
    auto bridge = with_state([&](MediaStreamManagerState& s) -> std::shared_ptr<gst::audio::bridge::AudioBridgeSource> {
      const media_stream::AudioTrack* track = media_stream::state::audio_track_of_source(s, source);
      return track ? track->bridge : nullptr;
    });
    if (!bridge) return nullptr;
    auto link = bridge->create_sink_bin(channel);
    if (!link) return nullptr;
    if (!runtime.block_on((*link)->activate())) return nullptr;
    // Kept for the rest of the test, as the caller gets just the reader and would otherwise have
    // nothing holding the link.
    links.push_back(*link);
    return std::make_unique<gst::testing::ChannelReader>(channel);
  }

  // Runs the screen builder itself on the manager's state.
  Result<std::vector<MediaStream>> build(MediaStreamBuildRequest request) {
    // State and request are parameters and not captures, so the coroutine's own frame holds them
    // while it is suspended.
    auto task = [](application_loop::StateHandle<MediaStreamManagerState> state,
                   MediaStreamBuildRequest r) -> boost::asio::awaitable<Result<std::vector<MediaStream>>> {
      auto guard = co_await state->write();
      auto building = build_video_device_stream(r, *guard);
      // `r` and the write guard have to outlive this await, since the builder was handed
      // references to both.
      auto built = co_await std::move(building);
      co_return built;
    };
    return runtime.block_on(task(manager->state, std::move(request)));
  }

  std::vector<gst::audio::bridge::ChannelPtr> links;
};

// ---- display ----

TEST_F(ScreenStreams, TheSecondMonitorsPatternReachesTheTextureAtTheMonitorsSize) {
  // Grey goes underneath; red and blue then split the second monitor at x = 1440. Seen from the
  // monitor, x = 240 is screen x 1200 (red) and x = 720 is 1680 (blue), so a capture of the wrong
  // area shows other colours.
  paint(0, 0, 1920, 1080, kGrey);
  paint(960, 0, 480, 1080, kRed);
  paint(1440, 0, 480, 1080, kBlue);
  auto source = display_source("screen-1", "second");
  ASSERT_TRUE(sync(studio_of({source})));

  auto [key_name, key_type, has_device] = with_state([&](MediaStreamManagerState& s) {
    const media_stream::VideoTrack* track = media_stream::state::video_track_of_source(s, source);
    // A missing track gives values that differ from the expected ones, so the checks below fail
    // instead of reading a null pointer.
    return track ? std::tuple(track->key.name, track->key.source_type, s.stream_map.device_tracks.contains(track->key))
                 : std::tuple(std::string(), MediaStreamSourceType::Devices, false);
  });
  EXPECT_EQ(key_name, "second");
  EXPECT_EQ(key_type, MediaStreamSourceType::Screen);
  EXPECT_TRUE(has_device) << "the track is known by its device";

  auto frames = watch_frames(source);
  ASSERT_TRUE(frames);
  auto frame = frames->wait_for([](const FrameProbe::Frame& f) {
    // The width is compared first, so the pixel reads are skipped on an empty or narrower frame.
    return f.width == 960 && f.rgb(240, 300) == kRed && f.rgb(720, 300) == kBlue;
  });
  EXPECT_EQ(frame.width, 960);
  EXPECT_EQ(frame.height, 1080);
  // After a wait that got nothing the frame is empty, and the pixel reads below would go past its
  // end.
  ASSERT_FALSE(frame.bgra.empty());
  EXPECT_EQ(frame.rgb(240, 300), kRed) << std::hex << frame.rgb(240, 300);
  EXPECT_EQ(frame.rgb(720, 800), kBlue) << std::hex << frame.rgb(720, 800);
  EXPECT_EQ(frame.format, "BGRA");
  EXPECT_TRUE(frame.opaque());
}

// ---- window ----

TEST_F(ScreenStreams, AWindowFoundByTitleAndPathIsCapturedAtItsSizeAndFollowsItsResize) {
  paint(0, 0, 1920, 1080, kGrey);
  TestWindow window("Slides - Quorvinta test", 320, 200, kGreen);
  // The window must exist before the sync, because building the stream looks it up and fails
  // without it.
  ASSERT_TRUE(window.ok());
  auto source = window_source("window-1", "Slides - Quorvinta test");
  ASSERT_TRUE(sync(studio_of({source})));

  auto [width, height, key_type] = with_state([&](MediaStreamManagerState& s) {
    const media_stream::VideoTrack* track = media_stream::state::video_track_of_source(s, source);
    return track ? std::tuple(track->settings.width, track->settings.height, track->key.source_type)
                 : std::tuple(0u, 0u, MediaStreamSourceType::Devices);
  });
  EXPECT_EQ(width, 320u) << "the window's size, not the source's 1280x720";
  EXPECT_EQ(height, 200u);
  EXPECT_EQ(key_type, MediaStreamSourceType::Screen);

  auto frames = watch_frames(source);
  ASSERT_TRUE(frames);
  auto frame = frames->wait_for([](const FrameProbe::Frame& f) { return f.width == 320 && f.rgb(160, 100) == kGreen; });
  EXPECT_EQ(std::pair(frame.width, frame.height), std::pair(320, 200));
  EXPECT_EQ(frame.rgb(10, 10), kGreen);
  EXPECT_EQ(frame.format, "BGRA");
  EXPECT_TRUE(frame.opaque());

  // Returns after the child's "ok". Frames of the old size may still be on their way, so the next
  // wait looks for the new size.
  ASSERT_TRUE(window.resize(400, 300));
  frame = frames->wait_for([](const FrameProbe::Frame& f) { return f.width == 400 && f.height == 300; });
  EXPECT_EQ(std::pair(frame.width, frame.height), std::pair(400, 300)) << "the frames follow the window";
  ASSERT_FALSE(frame.bgra.empty());
  // This point lies outside the old 320x200 area, so it shows that the added part is really
  // captured.
  EXPECT_EQ(frame.rgb(390, 290), kGreen);
  EXPECT_EQ(frame.format, "BGRA");
  EXPECT_TRUE(frame.opaque()) << "the resized window's frames as well";
}

TEST_F(ScreenStreams, AWindowThatIsNotThereBuildsNothing) {
  auto source = window_source("window-1", "No such window");
  // The failed sync must report which window was missing and leave the state as empty as before;
  // the stream and pipeline counts below check the second half.
  auto synced = sync(studio_of({source}));
  ASSERT_FALSE(synced);
  EXPECT_EQ(synced.error().inner().error_code, errors::ErrorCode::NotFound);
  EXPECT_EQ(synced.error().inner().message, "Window not found for name");
  EXPECT_EQ(synced.error().inner().id, std::optional<std::string>("No such window"));
  EXPECT_EQ(stream_count(), 0u);
  EXPECT_EQ(with_state([](MediaStreamManagerState& s) { return s.monitored_pipelines.size(); }), 0u)
      << "no pipeline is left running";
}

TEST_F(ScreenStreams, AWindowClosedMidCaptureEndsItsStreamWithOneErrorAndTheOthersKeepRunning) {
  paint(0, 0, 1920, 1080, kGrey);
  TestWindow window("Closing - Quorvinta test", 320, 200, kGreen);
  ASSERT_TRUE(window.ok());
  auto captured = window_source("window-1", "Closing - Quorvinta test");
  auto other = display_source("screen-1", "first");
  // Subscribed before the sync, so an error raised at any time after the streams start is seen.
  auto events = manager->emitter->subscribe();
  ASSERT_TRUE(sync(studio_of({captured, other})));
  auto window_frames = watch_frames(captured);
  auto display_frames = watch_frames(other);
  ASSERT_TRUE(window_frames && display_frames);
  // A few frames first, so the window goes away in the middle of a running capture and not during
  // its start.
  ASSERT_TRUE(poll_until([&] { return window_frames->frames() > 3; }));

  // Destroys the window by command; the process stays to answer "ok", so the error comes from the
  // window's end and not from the process's.
  ASSERT_TRUE(window.destroy());
  std::vector<ie::PipelineErrorEvent> errors;
  auto drain = [&] {
    while (auto event = events.try_receive()) {
      // Events of other kinds are taken from the queue and ignored.
      if (auto* error = std::get_if<ie::PipelineErrorEvent>(&*event)) errors.push_back(*error);
    }
  };
  ASSERT_TRUE(poll_until([&] {
    drain();
    return !errors.empty();
  }));
  EXPECT_EQ(errors.front().source_ids, std::set<std::string>{"window-1"});
  EXPECT_NE(errors.front().error.message.find("is gone"), std::string::npos) << errors.front().error.message;

  // The display goes on, and the window's stream reports nothing more.
  const std::size_t seen = display_frames->frames();
  // More than ten further frames show that the display still runs, and they give a second error
  // time to turn up before the final count.
  ASSERT_TRUE(poll_until([&] { return display_frames->frames() > seen + 10; }));
  drain();
  EXPECT_EQ(errors.size(), 1u);
}

// ---- sound ----

auto hears(double hz) {
  // `hz` is captured by value because the returned function is used after hears has returned.
  return [hz](const std::vector<float>& w) { return gst::testing::goertzel(w, hz) > 0.005; };
}

TEST_F(ScreenStreams, AWindowsSoundIsItsProcessTreesAndADisplaysIsTheSystemMix) {
  TestWindow window("Music - Quorvinta test", 320, 200, kGreen, 440);
  ASSERT_TRUE(window.ok());
  // A second, unrelated process with its own pitch: 1000 Hz here against the window's 440 Hz lets
  // the frequency tell whose sound is heard.
  Child other({"gst-launch-1.0", "-q", "audiotestsrc", "freq=1000", "volume=0.5", "!", "pulsesink"});
  auto windowed = window_source("window-1", "Music - Quorvinta test", "Music sound");
  auto whole = display_source("screen-1", "first", "System sound");
  ASSERT_TRUE(sync(studio_of({windowed, whole})));

  auto pipelines = with_state([&](MediaStreamManagerState& s) {
    std::set<std::string> names;
    for (const auto* source : {&windowed, &whole}) {
      const media_stream::AudioTrack* track = media_stream::state::audio_track_of_source(s, *source);
      // A missing track adds no name, so the comparison with both expected names fails.
      if (track) names.insert(track->bridge->pipeline().name());
    }
    return names;
  });
  EXPECT_EQ(pipelines, (std::set<std::string>{"audio_bridge::Music_-_Quorvinta_test", "audio_bridge::System_sound"}))
      << "named after the window's title and the display sound's device (pipeline names keep no spaces)";

  auto window_sound = listen(windowed, "test::window-sound");
  ASSERT_TRUE(window_sound);
  EXPECT_TRUE(window_sound->read_until(
      [](const std::vector<float>& w) {
        // Both conditions must hold for the same samples: the window's own tone clearly there and
        // the other one practically absent. The bound for silence is 500 times lower than the one
        // for hearing.
        return gst::testing::goertzel(w, 440) > 0.005 && gst::testing::goertzel(w, 1000) < 1e-5;
      },
      24000))
      << "the window's tone, and not the other process's";

  auto system_sound = listen(whole, "test::system-sound");
  ASSERT_TRUE(system_sound);
  EXPECT_TRUE(system_sound->read_until(
      [](const std::vector<float>& w) { return hears(440)(w) && hears(1000)(w); }, 24000))
      << "both tones";
}

// ---- what the builder makes of each request ----

TEST_F(ScreenStreams, EachRequestGivesItsStreamsInOrderOrItsError) {
  TestWindow window("Table - Quorvinta test", 320, 200, kGreen);
  ASSERT_TRUE(window.ok());
  using Kinds = std::vector<MediaTrackKind>;
  // `audio` and `video` say which halves of the source go into the request, `streams` the kinds
  // expected back, in order.
  struct Case {
    std::string name;
    studio::Source source;
    bool audio, video;
    Kinds streams;
    std::string error;  // empty: built
  };
  auto display = display_source("d", "second", "Display sound");
  auto windowed = window_source("w", "Table - Quorvinta test", "Window sound");
  auto app = screen_source("a", studio::source::capture_type::App{}, "App", "app", std::nullopt, "app");
  auto unknown = screen_source("u", studio::source::capture_type::Unknown{"tab"}, "Tab", "tab", std::nullopt, "tab");
  // Asking for neither half is no error for a display or a window and gives an empty list. The app
  // and unknown rows ask for neither as well and still fail, so the capture type is refused
  // whatever is requested.
  const std::vector<Case> cases = {
      {"display, both: picture first", display, true, true, {MediaTrackKind::Video, MediaTrackKind::Audio}, ""},
      {"window, both: sound first", windowed, true, true, {MediaTrackKind::Audio, MediaTrackKind::Video}, ""},
      {"display, sound only", display, true, false, {MediaTrackKind::Audio}, ""},
      {"window, picture only", windowed, false, true, {MediaTrackKind::Video}, ""},
      {"display, neither", display, false, false, {}, ""},
      {"window, neither", windowed, false, false, {}, ""},
      {"app, neither", app, false, false, {}, "Media stream api does not support app capture type on Windows"},
      {"unknown, neither", unknown, false, false, {}, "Unknown screen capture type for local window stream"},
  };
  for (const auto& c : cases) {
    MediaStreamBuildRequest request;
    request.runtime_handle = manager->app_loop->runtime_handle();
    request.source = c.source;
    // Dereferenced without a check, so a row may set the flag only if its source has that half.
    // The app source has no sound, and its row leaves the flag off.
    if (c.audio) request.audio_data = *c.source.audio();
    if (c.video) request.video_data = *c.source.video();
    auto built = build(std::move(request));
    if (!c.error.empty()) {
      ASSERT_FALSE(built) << c.name;
      EXPECT_EQ(built.error().inner().message, c.error) << c.name;
      EXPECT_FALSE(built.error().inner().id.has_value()) << c.name;
      continue;
    }
    // GoogleTest evaluates the streamed message only on failure, so error() is not read from a
    // successful result.
    ASSERT_TRUE(built) << c.name << ": " << built.error().to_string();
    Kinds kinds;
    for (const auto& stream : *built) {
      EXPECT_EQ(stream.source_type, MediaStreamSourceType::Screen) << c.name;
      // A stream without an audio track is counted as video, so a display with both gives {Video,
      // Audio}.
      kinds.push_back(stream.audio_track ? MediaTrackKind::Audio : MediaTrackKind::Video);
    }
    EXPECT_EQ(kinds, c.streams) << c.name;
  }
}

TEST_F(ScreenStreams, TheSoundsMuteIsAppliedAndFollowsTheSource) {
  auto source = display_source("screen-1", "first", "System sound");
  // Set before the first sync, so the mute has to be applied while the bridge is built; the second
  // sync then checks the change on a running one.
  as_screen(source).audio->mute = true;
  ASSERT_TRUE(sync(studio_of({source})));
  auto muted = [&] {
    return with_state([&](MediaStreamManagerState& s) -> std::optional<bool> {
      const media_stream::AudioTrack* track = media_stream::state::audio_track_of_source(s, source);
      // No track gives an empty result, which equals neither true nor false, so a missing track
      // cannot pass for an unmuted one.
      if (!track) return std::nullopt;
      auto is_muted = track->bridge->is_muted();
      return is_muted ? std::optional<bool>(*is_muted) : std::nullopt;
    });
  };
  EXPECT_EQ(muted(), std::optional<bool>(true));
  as_screen(source).audio->mute = false;
  ASSERT_TRUE(sync(studio_of({source})));
  EXPECT_EQ(muted(), std::optional<bool>(false));
}

// ---- other clients' sources ----

// Whether any pipeline the manager watches holds an element of `factory`.
bool holds_element(GstBin* bin, const char* factory) {
  bool found = false;
  // The recursive iterator also goes into nested bins, where a capture element may sit.
  GstIterator* it = gst_bin_iterate_recurse(bin);
  GValue item = G_VALUE_INIT;
  while (!found && gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    auto* element = GST_ELEMENT(g_value_get_object(&item));
    GstElementFactory* made_by = gst_element_get_factory(element);
    // An element may have no factory, so the pointer is checked before its name is read.
    found = made_by && std::string(GST_OBJECT_NAME(made_by)) == factory;
    // Each item holds a reference to its element; resetting drops it and readies the value for the
    // next one.
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  return found;
}

TEST_F(ScreenStreams, AGuestsSourcesAreItsWebrtcTracksAndNeverALocalCapture) {
  studio::DevicesSource camera;
  camera.id = "guest-camera";
  camera.key = camera.id;
  camera.name = "Guest camera";
  camera.client_id = "guest";
  camera.stream_id = "cam";
  camera.audio = studio::AudioSourceData::make("Guest mic");
  camera.video = studio::VideoSourceData{"Guest camera", 320, 240, 30, false, std::nullopt};
  // Names "first", a monitor that really exists on this X server. A local capture would therefore
  // succeed, and the search for ximagesrc below can catch it.
  auto peer_screen = screen_source("peer-screen", studio::source::capture_type::Display{}, "Their display", "first",
                                   "Their sound", "first", "peer");
  // Replaces the "stream-peer-screen" made by screen_source; the feed's channel names are built
  // from this id.
  as_screen(peer_screen).stream_id = "share";

  struct Case {
    std::string name;
    studio::Source source;
    std::string client, stream;
    std::pair<int, int> size;  // the source's video size: the texture scales to it
  };
  const std::vector<Case> cases = {
      {"a guest's camera and microphone", studio::Source{camera}, "guest", "cam", {320, 240}},
      {"a peer's screen", peer_screen, "peer", "share", {1280, 720}},
  };
  for (const auto& c : cases) {
    // What the subscriber delivers for the participant's stream: decoded pictures whose caps
    // carry no frame rate (RTP has none), and sound.
    const std::string video_channel = "webrtc_subscriber::video::" + c.client + "::" + c.stream;
    const std::string audio_channel = "webrtc_subscriber::audio::" + c.client + "::" + c.stream;
    // The picture is kBlue with full alpha in front (0xff2040d0), which the frame check further
    // down looks for. capssetter replaces the rate in the caps with 0/1 while the frames still
    // come at 30 a second.
    const std::string feed_text =
        "videotestsrc is-live=true pattern=solid-color foreground-color=0xff2040d0 ! "
        "video/x-raw,format=I420,width=320,height=240,framerate=30/1 ! "
        "capssetter caps=\"video/x-raw,framerate=(fraction)0/1\" ! intersink producer-name=\"" + video_channel + "\" "
        "audiotestsrc is-live=true freq=440 ! interaudiosink channel=\"" + audio_channel + "\"";
    GstElement* feed = gst_parse_launch(feed_text.c_str(), nullptr);
    ASSERT_NE(feed, nullptr) << c.name;
    gst_element_set_state(feed, GST_STATE_PLAYING);

    ASSERT_TRUE(sync(studio_of({c.source}))) << c.name;
    auto [kinds, types, local_capture] = with_state([&](MediaStreamManagerState& s) {
      std::vector<MediaTrackKind> k;
      std::set<MediaStreamSourceType> t;
      bool capture = false;
      for (const auto& key : media_stream::stream_map::streams_of_source(s.stream_map, c.source.id())) {
        const MediaStream& stream = s.stream_map.streams.at(key);
        k.push_back(stream.audio_track ? MediaTrackKind::Audio : MediaTrackKind::Video);
        t.insert(stream.source_type);
      }
      for (const auto& [name, entry] : s.monitored_pipelines) {
        // The entry holds a handle that may no longer lead to a pipeline, so the upgraded pointer
        // is checked before its elements are searched.
        auto pipeline = entry.pipeline.try_upgrade();
        capture = capture || (pipeline.get() && holds_element(GST_BIN(pipeline.get()), "ximagesrc"));
      }
      return std::tuple(k, t, capture);
    });
    // One stream for the picture and one for the sound; the set of types below holds a single
    // value only if both are inbound.
    EXPECT_EQ(kinds.size(), 2u) << c.name;
    EXPECT_EQ(types, std::set<MediaStreamSourceType>{MediaStreamSourceType::InboundWebrtc}) << c.name;
    EXPECT_FALSE(local_capture) << c.name;

    auto frames = watch_frames(c.source);
    ASSERT_TRUE(frames) << c.name;
    auto frame = frames->wait_for(
        [&](const FrameProbe::Frame& f) { return f.width == c.size.first && f.rgb(100, 100) == kBlue; });
    EXPECT_EQ(std::pair(frame.width, frame.height), c.size) << c.name;
    auto sound = watch_audio(c.source);
    ASSERT_TRUE(sound) << c.name;
    // Both are needed: the buffer count passes over the start, and the level tells the feed's tone
    // from silence that also arrives as buffers.
    EXPECT_TRUE(poll_until([&] { return sound->buffers() > 20 && sound->level_db() > -40; }))
        << c.name << ": " << sound->level_db();

    // The probe and the listener are let go before the sync below removes the streams they are
    // attached to.
    frames.reset();
    sound.reset();
    // An empty studio removes the streams, so the next case starts from nothing and its counts are
    // its own.
    ASSERT_TRUE(sync(studio_of({}))) << c.name;
    EXPECT_EQ(stream_count(), 0u) << c.name;
    // Stopped after the manager's streams have gone, so they do not lose their input while still
    // running; NULL comes before the last reference is dropped.
    gst_element_set_state(feed, GST_STATE_NULL);
    gst_object_unref(feed);
  }
}

}  // namespace
}  // namespace shared_lib::system
