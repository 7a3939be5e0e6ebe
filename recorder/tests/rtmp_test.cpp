// Streamed outputs. RTMP against nginx's RTMP module on 127.0.0.1: what a viewer and the
// server's own recording see, removal, a server that dies mid-stream, and the end of a
// recording. The debug stream: FLV served on 127.0.0.1:33333, also to viewers who join late.
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "support.hpp"

extern char** environ;

namespace {

using namespace recorder;
using namespace recorder::testing;
using shared_lib::gst::testing::poll_until;
using namespace std::chrono_literals;

::testing::Environment* const media_env =
    ::testing::AddGlobalTestEnvironment(new shared_lib::gst::testing::MediaEnvironment);

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// nginx in the foreground, recording every published stream into its directory.
class Nginx {
 public:
  Nginx() : dir_(fresh_dir("nginx")), port_(free_port()) {
    std::ofstream(dir_ / "nginx.conf")
        << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
        << "pid " << (dir_ / "nginx.pid").string() << ";\n"
        << "error_log " << (dir_ / "error.log").string() << " warn;\n"
        << "load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;\n"
        << "events { worker_connections 64; }\n"
        << "rtmp { server { listen 127.0.0.1:" << port_ << "; application live { live on; "
        << "record all; record_path " << dir_.string() << "; } } }\n";
    const std::string conf = (dir_ / "nginx.conf").string();
    const std::string prefix = dir_.string() + "/";
    std::vector<std::string> args = {"/usr/sbin/nginx", "-e", (dir_ / "stderr.log").string(),
                                     "-p", prefix, "-c", conf};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    EXPECT_TRUE(poll_until([&] { return accepts(port_); }, 20s));
  }
  ~Nginx() { kill(); }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  std::string url(const std::string& key) const {
    return "rtmp://127.0.0.1:" + std::to_string(port_) + "/live/" + key;
  }
  std::filesystem::path recorded(const std::string& key) const { return dir_ / (key + ".flv"); }

 private:
  std::filesystem::path dir_;
  int port_;
  pid_t pid_ = -1;
};

std::uintmax_t size_of(const std::filesystem::path& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : size;
}

TEST(RecorderRtmp, StreamsTheProgrammeAndLeavesWithoutHarm) {
  QUORVINTA_REAL_TIME_ONLY();
  Nginx nginx;
  Feeds feeds(1920, 1080);
  auto recorder = make_recorder(video_of(1920, 1080));
  ASSERT_TRUE(recorder);
  ASSERT_TRUE(run(recorder->start()));
  auto dir = fresh_dir("rtmp-file");
  const auto file = (dir / "f.mp4").string();
  ASSERT_TRUE(run(recorder->add_output(output_kind::File{dir.string(), "f.mp4", std::nullopt}, "f")));
  // Added while live.
  ASSERT_TRUE(run(recorder->add_output(output_kind::Rtmp{nginx.url("one")}, "one")));
  const std::string expected_video = "h264,Main,1920,1080,30/1";
  const std::string expected_audio = "aac,LC,48000,2";
  const std::string live = probed_streams(nginx.url("one"), "-rw_timeout 10000000");
  EXPECT_NE(live.find(expected_video), std::string::npos) << live;
  EXPECT_NE(live.find(expected_audio), std::string::npos) << live;

  auto removed = run(recorder->remove_output("one"));
  ASSERT_TRUE(removed);
  EXPECT_EQ(serialize_reply(*removed), R"({"id":"one","output":{"type":"rtmp","url":")" +
                                           nginx.url("one") + R"("},"state":"Active"})");
  const std::string flv = probed_streams(nginx.recorded("one").string());
  EXPECT_NE(flv.find(expected_video), std::string::npos) << flv;
  EXPECT_NE(flv.find(expected_audio), std::string::npos) << flv;

  // The file went on meanwhile.
  const auto before = size_of(file);
  ASSERT_TRUE(poll_until([&] { return size_of(file) > before; }, 30s));

  // A server that dies mid-stream takes only its own output with it.
  ASSERT_TRUE(run(recorder->add_output(output_kind::Rtmp{nginx.url("two")}, "two")));
  ASSERT_TRUE(poll_until([&] { return size_of(nginx.recorded("two")) > 100000; }, 30s));
  nginx.kill();
  ASSERT_TRUE(poll_until([&] { return run(recorder->serialized_state()).outputs.size() == 1; }, 30s));
  EXPECT_EQ(run(recorder->serialized_state()).outputs[0].id, "f");
  const auto after_kill = size_of(file);
  ASSERT_TRUE(poll_until([&] { return size_of(file) > after_kill + 100000; }, 30s));
  EXPECT_TRUE(run(recorder->destroy()));
}

TEST(RecorderRtmp, EndingFinishesFileAndStream) {
  Nginx nginx;
  Feeds feeds;
  auto recorder = make_recorder();
  ASSERT_TRUE(recorder);
  ASSERT_TRUE(run(recorder->start()));
  auto dir = fresh_dir("rtmp-end");
  const auto file = (dir / "e.mp4").string();
  ASSERT_TRUE(run(recorder->add_output(output_kind::File{dir.string(), "e.mp4", std::nullopt}, "e")));
  ASSERT_TRUE(run(recorder->add_output(output_kind::Rtmp{nginx.url("end")}, "end")));
  ASSERT_TRUE(poll_until([&] { return probed_seconds(file) >= 3.0; }, 60s));
  auto ended = run(recorder->stop(true));
  ASSERT_TRUE(ended);
  ASSERT_EQ(ended->size(), 2u);
  for (const auto& output : *ended) {
    EXPECT_EQ(output.state, OutputState::Ended) << output.id;
    if (const auto* f = std::get_if<output_kind::File>(&output.output)) {
      ASSERT_TRUE(f->duration_ms.has_value());
      EXPECT_NEAR(double(*f->duration_ms) / 1000.0, probed_seconds(file), 0.3);
    }
  }
  EXPECT_TRUE(run(recorder->serialized_state()).outputs.empty());
  EXPECT_EQ(shell("ffmpeg -v error -i " + quote(file) + " -f null - 2>&1").out, "");
  EXPECT_TRUE(run(recorder->destroy()));
}

// ---- Debug stream --------------------------------------------------------------------------

constexpr int kDebugPort = 33333;
const std::string kDebugUrl = "tcp://127.0.0.1:" + std::to_string(kDebugPort);

// Only a fresh recorder made while QUORVINTA_DEBUG_STREAM=1 gets the output "debug".
std::shared_ptr<Recorder> make_recorder_with_debug_stream(const char* value) {
  ::setenv("QUORVINTA_DEBUG_STREAM", value, 1);
  auto recorder = make_recorder();
  ::unsetenv("QUORVINTA_DEBUG_STREAM");
  return recorder;
}

TEST(RecorderDebugStream, OnlyWhenAskedFor) {
  for (const char* value : {"0", "yes", ""}) {
    auto recorder = make_recorder_with_debug_stream(value);
    ASSERT_TRUE(recorder) << value;
    EXPECT_TRUE(run(recorder->serialized_state()).outputs.empty()) << value;
    EXPECT_TRUE(run(recorder->destroy())) << value;
  }
}

TEST(RecorderDebugStream, ServesFlvOnLoopbackAlsoToLateJoiners) {
  Feeds feeds;
  auto recorder = make_recorder_with_debug_stream("1");
  ASSERT_TRUE(recorder);
  auto outputs = run(recorder->serialized_state()).outputs;
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(serialize_reply(outputs[0]), R"({"id":"debug","output":{"type":"debug"},"state":"Active"})");
  ASSERT_TRUE(run(recorder->start()));
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(poll_until([] { return accepts(kDebugPort); }, 20s));

  const std::string expected_video = "h264,Main,640,360,30/1";
  const std::string expected_audio = "aac,LC,48000,2";
  const std::string options = "-f flv -rw_timeout 10000000";
  const std::string first = probed_streams(kDebugUrl, options);
  EXPECT_NE(first.find(expected_video), std::string::npos) << first;
  EXPECT_NE(first.find(expected_audio), std::string::npos) << first;

  // A viewer who comes a few key intervals into the recording starts on a keyframe, after the
  // stream headers.
  ASSERT_TRUE(poll_until([&] { return std::chrono::steady_clock::now() - started >= 8s; }, 20s));
  const std::string late = probed_streams(kDebugUrl, options);
  EXPECT_NE(late.find(expected_video), std::string::npos) << late;
  EXPECT_NE(late.find(expected_audio), std::string::npos) << late;
  auto decoded = shell("timeout 30 ffmpeg -v error -rw_timeout 10000000 -f flv -i " +
                       quote(kDebugUrl) + " -t 3 -f null - 2>&1");
  EXPECT_EQ(decoded.status, 0) << decoded.out;
  EXPECT_EQ(decoded.out, "");
  EXPECT_TRUE(run(recorder->destroy()));
}

}  // namespace
