// Loopback capture against a PulseAudio daemon of the test's own (null sink "testsink" as
// the default), with child gst-launch players.
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/wait.h>

#include <memory>
#include <string>
#include <vector>

#include "audio_support.hpp"
#include "platform/runtime/runtime.hpp"
#include "pulse_server.hpp"
#include "shared_lib/gst/audio/loopback.hpp"
#include "test_support.hpp"

// Passed on to the children, so that a player finds the same sound server through PULSE_SERVER as
// this process does.
extern char** environ;

namespace shared_lib::gst::audio::bridge {
namespace {

using errors::ErrorCode;
using media_types::SampleFormat;
using testing::ChannelReader;
using testing::goertzel;
using testing::poll_until;

const auto* const environment = ::testing::AddGlobalTestEnvironment(new testing::MediaEnvironment);

// A child process, stopped by its pid (and waited for) when it goes.
class Child {
 public:
  // The arguments come by value because argv points into their buffers, which must live until the
  // spawn returns. The list has to end with a null pointer.
  explicit Child(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // A failed spawn leaves pid_ at 0, which the destructor skips: kill with pid 0 would signal
    // the test's whole process group.
    if (posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = 0;
  }
  ~Child() {
    if (pid_ <= 0) return;
    // SIGTERM rather than SIGKILL, so that the trap of a shell player can run and stop its own
    // child. The wait then reaps the process and blocks until it has ended.
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  // A copy would signal and reap the same pid a second time, when the number may already belong to
  // another process.
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = 0;
};

// No shell is involved here, so the "!" between elements is an ordinary argument and needs no
// quoting.
std::vector<std::string> player(int hz) {
  return {"gst-launch-1.0", "-q", "audiotestsrc", "freq=" + std::to_string(hz), "volume=0.5", "!",
          "pulsesink"};
}

// A shell that starts the player as its child (the trailing command keeps sh from exec'ing
// it) and kills it when the shell is told to stop.
std::vector<std::string> shell_player(int hz) {
  return {"sh", "-c",
          "gst-launch-1.0 -q audiotestsrc freq=" + std::to_string(hz) +
              " volume=0.5 ! pulsesink & child=$!; trap 'kill $child' TERM; wait $child"};
}

// The record streams the server has open, by pactl.
int source_outputs() {
  // Gives -1 only if the pipe can't be opened. If pactl runs but reaches no server, its error text
  // is discarded and the count is 0, so 0 alone does not prove that a server is up.
  FILE* out = popen("pactl list short source-outputs 2>/dev/null", "r");
  if (!out) return -1;
  int lines = 0;
  // pactl's short form prints one line per stream, so counting newlines counts streams.
  for (int c; (c = fgetc(out)) != EOF;) lines += c == '\n';
  pclose(out);
  return lines;
}

// Gives each test its own server and runtime. Members are destroyed in reverse order: the links go
// first, then the runtime, and the server last. The optional lets a test replace the server
// midway.
struct LoopbackTest : ::testing::Test {
  std::optional<media_stream::testing::PulseServer> server{std::in_place};
  platform::runtime::Runtime runtime{{.workers = 2, .blocking_threads = 1, .name = "loopback"}};

  void SetUp() override {
    ASSERT_TRUE(server->started());
    // The exit status of "pactl info" is what tells that the daemon answers; the stream count only
    // has to be obtainable.
    ASSERT_TRUE(server->wait_until([] { return source_outputs() >= 0 && system("pactl info >/dev/null 2>&1") == 0; }));
    runtime.start();
  }
  void TearDown() override { runtime.stop(); }

  LoopbackAudioSource make(const std::string& name, LoopbackSourceType type) {
    auto made = LoopbackAudioSource::create(name, type);
    EXPECT_TRUE(made);
    return std::move(*made);
  }
  // Activates and reads the source through a bridge channel.
  std::unique_ptr<ChannelReader> listen(LoopbackAudioSource& source, const std::string& channel) {
    // The source is activated before its channel is attached, and the reader comes last, once the
    // link is active.
    auto activated = runtime.block_on(source.activate());
    EXPECT_TRUE(activated) << (activated ? "" : activated.error().to_string());
    auto link = source.create_sink_bin(channel);
    EXPECT_TRUE(link);
    EXPECT_TRUE(runtime.block_on((*link)->activate()));
    // Holds the link until the fixture goes, since the caller gets only the reader.
    links_.push_back(*link);
    return std::make_unique<ChannelReader>(channel);
  }
  LoopbackSourceState state(const LoopbackAudioSource& source) {
    return runtime.block_on(source.state());
  }
  void set_format(const LoopbackAudioSource& source, SampleFormat format) {
    // The lambda captures nothing on purpose: parameters are copied into the coroutine's frame,
    // while captures would stay in the lambda object. The write guard is released when the
    // coroutine ends.
    auto write = [](SettingsHandle h, SampleFormat f) -> boost::asio::awaitable<void> {
      auto guard = co_await h->write();
      guard->format = f;
    };
    runtime.block_on(write(source.settings(), format));
  }

  std::vector<ChannelPtr> links_;
};

// Builds a predicate for read_until. The frequency is captured by value because the predicate
// outlives this call.
auto hears(double hz) {
  return [hz](const std::vector<float>& w) { return goertzel(w, hz) > 0.005; };
}

TEST_F(LoopbackTest, SystemHearsWhatTheDefaultSinkPlays) {
  auto source = make("screen-1", LoopbackSourceType::system());
  EXPECT_EQ(source.pipeline().name(), "audio_bridge::screen-1");
  auto reader = listen(source, "loopback::system");
  EXPECT_EQ(state(source), LoopbackSourceState::Active);
  Child tone(player(440));
  EXPECT_TRUE(reader->read_until(hears(440)));
}

TEST_F(LoopbackTest, ApplicationHearsItsProcessTreeOnly) {
  // The pid handed to the source is the shell's, but the sound comes from the gst-launch process
  // below it, so matching the pid alone would hear nothing.
  Child wanted(shell_player(440));
  Child other(player(1000));
  auto source = make("window-1", LoopbackSourceType::application(std::uint32_t(wanted.pid())));
  auto reader = listen(source, "loopback::application");
  // Long windows: the tone must be there, the other one absent in the same stretch.
  bool only_wanted = reader->read_until(
      [](const std::vector<float>& w) { return goertzel(w, 440) > 0.005 && goertzel(w, 1000) < 1e-5; },
      24000);
  // Both conditions must hold in one window of 24000 samples, half a second at 48000 a second. The
  // limit for the unwanted tone is 500 times lower than the one for the wanted tone.
  EXPECT_TRUE(only_wanted);
}

TEST_F(LoopbackTest, APlayerStartedLaterIsPickedUp) {
  auto source = make("self", LoopbackSourceType::self_application());
  auto reader = listen(source, "loopback::self");
  // Silence first: nothing of ours plays.
  ASSERT_TRUE(reader->read_until([](const std::vector<float>& w) { return testing::peak(w) == 0; }));
  // The player is a child of the test process, so it counts as part of the source's own
  // application although it starts after the capture.
  Child later(player(440));
  EXPECT_TRUE(reader->read_until(hears(440)));
}

TEST_F(LoopbackTest, SilenceDoesNotEndTheCapture) {
  auto source = make("quiet", LoopbackSourceType::system());
  auto reader = listen(source, "loopback::quiet");
  // Two seconds of silence arrive, then a tone is still heard.
  ASSERT_TRUE(reader->read_until([](const std::vector<float>& w) { return testing::peak(w) == 0; },
                                 96000));
  Child tone(player(440));
  EXPECT_TRUE(reader->read_until(hears(440)));
}

TEST_F(LoopbackTest, StateTable) {
  // Formats other than the appsrc's F32LE are refused and leave the source Inactive.
  for (SampleFormat format : {SampleFormat::Unknown, SampleFormat::S16LE}) {
    auto source = make("formats", LoopbackSourceType::system());
    // The format is changed before activation, which is where it is checked. The refusal comes
    // before any record stream is opened, hence the count of 0 below.
    set_format(source, format);
    auto refused = runtime.block_on(source.activate());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().inner().error_code, ErrorCode::NotImplemented);
    EXPECT_EQ(refused.error().inner().message, "Unsupported audio format for loopback source");
    EXPECT_EQ(refused.error().inner().id, std::optional<std::string>("formats"));
    EXPECT_EQ(state(source), LoopbackSourceState::Inactive);
    EXPECT_EQ(source_outputs(), 0);
  }

  // Activating twice starts one capture.
  auto twice = make("twice", LoopbackSourceType::system());
  ASSERT_TRUE(runtime.block_on(twice.activate()));
  ASSERT_TRUE(runtime.block_on(twice.activate()));
  // The server's list can lag behind the calls, so the count is polled here and again after the
  // deactivation.
  EXPECT_TRUE(server->wait_until([] { return source_outputs() == 1; }));
  ASSERT_TRUE(runtime.block_on(twice.deactivate()));
  EXPECT_EQ(state(twice), LoopbackSourceState::Stopped);
  EXPECT_TRUE(server->wait_until([] { return source_outputs() == 0; }));
  ASSERT_TRUE(runtime.block_on(twice.deactivate()));  // Stopped: nothing to do

  // Deactivating an Inactive source stops it for good.
  auto never = make("never", LoopbackSourceType::system());
  // Stopped is final even for a source that never ran: the later activate is refused with an error
  // instead of starting a capture.
  ASSERT_TRUE(runtime.block_on(never.deactivate()));
  EXPECT_EQ(state(never), LoopbackSourceState::Stopped);
  auto stopped = runtime.block_on(never.activate());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().inner().message, "Loopback source is stopped");
  EXPECT_EQ(stopped.error().inner().id, std::optional<std::string>("never"));
}

TEST_F(LoopbackTest, VolumeActsOnTheEmbeddedSource) {
  auto source = make("loud", LoopbackSourceType::system());
  auto set = source.set_volume(12);
  // 12 is above the upper limit, so it is clamped to 10. The call returns the value applied, and
  // the embedded source reports the same one. No activation is needed for this.
  ASSERT_TRUE(set);
  EXPECT_EQ(*set, 10.0f);
  EXPECT_EQ(*source.embedded().volume(), 10.0f);
  ASSERT_TRUE(source.set_mute(true));
  EXPECT_TRUE(*source.embedded().is_muted());
}

TEST_F(LoopbackTest, DroppingACloneKeepsTheCapture) {
  auto source = make("cloned", LoopbackSourceType::system());
  auto reader = listen(source, "loopback::cloned");
  auto clone = source.clone_box();
  // The clone reports Active without being activated itself, so it shares the state of the
  // original. Destroying it must not end the capture while the original still exists.
  EXPECT_EQ(runtime.block_on(clone->as_any<LoopbackAudioSource>()->state()),
            LoopbackSourceState::Active);
  clone.reset();
  Child tone(player(440));
  EXPECT_TRUE(reader->read_until(hears(440)));
  // One stream in total: the clone did not open a second one.
  EXPECT_EQ(source_outputs(), 1);
}

TEST_F(LoopbackTest, APipelineThatRefusesPlayingLeavesNoCaptureRunning) {
  auto source = make("refusing", LoopbackSourceType::system());
  GstElement* broken = gst_element_factory_make("fakesink", nullptr);
  // Makes the sink fail its change from READY to PAUSED, so the pipeline can't reach PLAYING and
  // the activation fails. The bin takes over the floating reference, so no unref follows.
  gst_util_set_object_arg(G_OBJECT(broken), "state-error", "ready-to-paused");
  gst_bin_add(GST_BIN(source.pipeline().pipeline()), broken);
  auto refused = runtime.block_on(source.activate());
  ASSERT_FALSE(refused);
  EXPECT_EQ(state(source), LoopbackSourceState::Inactive);
  // A capture started after it is running and heard: by then a capture left over from the
  // refused start would have its stream open too.
  auto control = make("control", LoopbackSourceType::system());
  auto reader = listen(control, "loopback::control");
  Child tone(player(440));
  ASSERT_TRUE(reader->read_until(hears(440)));
  // The one stream is the control's own; a leftover from the refused start would make it 2.
  EXPECT_EQ(source_outputs(), 1);
}

TEST_F(LoopbackTest, ALostServerIsRetriedWhileActive) {
  auto source = make("reconnects", LoopbackSourceType::system());
  auto reader = listen(source, "loopback::reconnects");
  {
    // The inner scope ends the first player before the server is taken away.
    Child first(player(440));
    ASSERT_TRUE(reader->read_until(hears(440)));
  }
  // The server goes; another takes its place (the client follows PULSE_SERVER).
  server.reset();
  server.emplace();
  ASSERT_TRUE(server->wait_until([] { return system("pactl info >/dev/null 2>&1") == 0; }));
  // A different pitch from the first, so that samples still queued from before the loss can't pass
  // for a working reconnect.
  Child second(player(1000));
  EXPECT_TRUE(reader->read_until(hears(1000))) << "the capture did not come back";
  EXPECT_EQ(state(source), LoopbackSourceState::Active);
}

// Uses no fixture, so that no server is started for it. The inner scope destroys the source before
// the runtime stops, and the variable is cleared so that later tests don't inherit the dead
// address.
TEST(LoopbackWithoutServer, FailsAndStaysInactive) {
  setenv("PULSE_SERVER", "unix:/nonexistent/quorvinta-no-server", 1);
  platform::runtime::Runtime runtime{{.workers = 1, .blocking_threads = 1, .name = "noserver"}};
  runtime.start();
  {
    auto source = LoopbackAudioSource::create("lonely", LoopbackSourceType::system());
    ASSERT_TRUE(source);
    auto failed = runtime.block_on(source->activate());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().inner().message, "Failed to connect to the sound server");
    EXPECT_EQ(failed.error().inner().id, std::optional<std::string>("lonely"));
    EXPECT_EQ(runtime.block_on(source->state()), LoopbackSourceState::Inactive);
    EXPECT_FALSE(source->is_active());
  }
  runtime.stop();
  unsetenv("PULSE_SERVER");
}

TEST(LoopbackMixer, SumsClampsFillsSilenceAndDropsBacklog) {
  loopback::Mixer mixer;
  // A chunk is 960 floats, which makes 3840 bytes. Stream 2 fills only indexes 0 to 479, so 0.75 +
  // 0.5 = 1.25 is clamped to 1.0 there, and from 480 on stream 1 is heard alone at 0.75.
  std::vector<float> a(960, 0.75f), b(480, 0.5f);
  mixer.append(1, a.data(), a.size());
  mixer.append(2, b.data(), b.size());  // half a chunk: the rest is silence
  auto chunk = mixer.mix();
  ASSERT_EQ(chunk.size(), 3840u);
  const auto* f = reinterpret_cast<const float*>(chunk.data());
  EXPECT_EQ(f[0], 1.0f);  // 0.75 + 0.5 clamped
  EXPECT_EQ(f[479], 1.0f);
  EXPECT_EQ(f[480], 0.75f);
  EXPECT_EQ(f[959], 0.75f);

  // Nothing left: silence.
  chunk = mixer.mix();
  f = reinterpret_cast<const float*>(chunk.data());
  EXPECT_EQ(testing::peak(std::vector<float>(f, f + 960)), 0.0f);

  // 200 ms queued: after one chunk only the newest 10 ms remain.
  std::vector<float> old(960 * 19, -0.25f), newest(960, 0.125f);
  mixer.append(3, old.data(), old.size());
  mixer.append(3, newest.data(), newest.size());
  (void)mixer.mix();
  chunk = mixer.mix();
  f = reinterpret_cast<const float*>(chunk.data());
  EXPECT_EQ(f[0], 0.125f);
  EXPECT_EQ(f[959], 0.125f);
  mixer.remove(3);
  // Streams 1 and 2 have been empty for a while but still count: a stream leaves the mixer through
  // remove, not by running dry.
  EXPECT_EQ(mixer.stream_count(), 2u);
}

TEST(LoopbackProcesses, DescendantsAreFoundThroughProc) {
  const pid_t self = getpid();
  // The first argument is the process asked about, the second the possible ancestor. A process
  // matches itself, and the relation does not hold in reverse: the parent is no descendant of its
  // child.
  EXPECT_TRUE(loopback::is_same_or_descendant(self, self));
  EXPECT_TRUE(loopback::is_same_or_descendant(self, getppid()));
  EXPECT_TRUE(loopback::is_same_or_descendant(self, 1));
  EXPECT_FALSE(loopback::is_same_or_descendant(getppid(), self));
  // This pid is above the highest that Linux hands out, so it has no entry in /proc and the answer
  // is false rather than an error.
  EXPECT_FALSE(loopback::is_same_or_descendant(999999999, self));
  EXPECT_EQ(to_string(LoopbackSourceType::application(4242)), "Application(4242)");
  EXPECT_EQ(to_string(LoopbackSourceType::self_application()), "SelfApplication");
  EXPECT_EQ(to_string(LoopbackSourceType::system()), "System");
}

}  // namespace
}  // namespace shared_lib::gst::audio::bridge
