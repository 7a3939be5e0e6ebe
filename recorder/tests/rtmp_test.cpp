// Streamed outputs. RTMP against nginx's RTMP module on 127.0.0.1: what a viewer and the
// server's own recording see, removal, a server that dies mid-stream, and the end of a
// recording, a server that stops reading. The debug stream: FLV served on 127.0.0.1:33333, also to viewers who join late.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "support.hpp"

extern char** environ;

namespace {

using namespace recorder;
using namespace recorder::testing;
using shared_lib::gst::testing::kSanitized;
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

// A connection to `port` on the loopback address, or -1.
int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  ::close(fd);
  return -1;
}

bool accepts(int port) {
  const int fd = connect_loopback(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Joins the FLV stream served on `port` and reads it up to its first video picture (a video tag
// that is not the decoder's configuration): whether that picture is a keyframe, or nothing when
// no picture came within `limit`.
std::optional<bool> first_picture_is_keyframe(int port, std::chrono::milliseconds limit) {
  const int fd = connect_loopback(port);
  if (fd < 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string data;
  std::size_t at = 13;  // the file header and the size of the tag before the first
  std::optional<bool> found;
  while (!found && std::chrono::steady_clock::now() < deadline) {
    // Every whole tag read so far: type, 3-byte size, timestamp and stream id, data, its size.
    while (!found && data.size() >= at + 11) {
      const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(data[i]); };
      const std::size_t size = (byte(at + 1) << 16) | (byte(at + 2) << 8) | byte(at + 3);
      if (data.size() < at + 11 + size + 4) break;
      if (byte(at) == 9 && size >= 2 && byte(at + 12) == 1) found = (byte(at + 11) >> 4) == 1;
      at += 11 + size + 4;
    }
    pollfd p{fd, POLLIN, 0};
    if (found || ::poll(&p, 1, 100) <= 0) continue;
    char buffer[65536];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return found;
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
  int port() const { return port_; }

 private:
  std::filesystem::path dir_;
  int port_;
  pid_t pid_ = -1;
};

// stunnel as the TLS end of an RTMPS server on 127.0.0.1, with a self-signed certificate that
// no client should trust. TLS 1.2 at most, which every RTMPS client speaks.
class TlsTerminator {
 public:
  explicit TlsTerminator(int target_port) : dir_(fresh_dir("stunnel")), port_(free_port()) {
    const auto cert = (dir_ / "cert.pem").string();
    const auto key = (dir_ / "key.pem").string();
    EXPECT_EQ(shell("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
                    "-keyout " + quote(key) + " -out " + quote(cert) + " 2>&1").status, 0);
    std::ofstream(dir_ / "stunnel.conf")
        << "foreground = yes\npid =\nsslVersionMax = TLSv1.2\n"
        << "output = " << (dir_ / "stunnel.log").string() << "\n"
        << "[rtmps]\naccept = 127.0.0.1:" << port_ << "\nconnect = 127.0.0.1:" << target_port
        << "\ncert = " << cert << "\nkey = " << key << "\n";
    std::vector<std::string> args = {"/usr/bin/stunnel4", (dir_ / "stunnel.conf").string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    EXPECT_TRUE(poll_until([&] { return accepts(port_); }, 20s));
  }
  ~TlsTerminator() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  TlsTerminator(const TlsTerminator&) = delete;
  TlsTerminator& operator=(const TlsTerminator&) = delete;

  std::string url(const std::string& key) const {
    return "rtmps://127.0.0.1:" + std::to_string(port_) + "/live/" + key;
  }

 private:
  std::filesystem::path dir_;
  int port_;
  pid_t pid_ = -1;
};

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// A TCP relay on 127.0.0.1 in front of the RTMP server. Once stalled, it reads nothing more
// from its clients but keeps every connection open, as a server that hangs; closed, it drops
// them all.
class Relay {
 public:
  explicit Relay(int target_port) : target_port_(target_port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Small buffers on the accepted sockets: a stalled client's writes block soon.
    const int small = 16 * 1024;
    ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr = loopback(0);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~Relay() { close(); }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  void stall() { stalled_ = true; }
  void close() {
    if (!thread_.joinable()) return;
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  std::string url(const std::string& key) const {
    return "rtmp://127.0.0.1:" + std::to_string(port_) + "/live/" + key;
  }
  int open_connections() const { return open_; }

 private:
  // Moves what one side has to the other; false when that side is gone.
  static bool pump(int from, int to) {
    char buffer[64 * 1024];
    const ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n <= 0) return false;
    for (ssize_t done = 0; done < n;) {
      const ssize_t written = ::send(to, buffer + done, std::size_t(n - done), MSG_NOSIGNAL);
      if (written <= 0) return false;
      done += written;
    }
    return true;
  }

  void serve() {
    std::vector<std::pair<int, int>> links;  // client, server
    while (!stop_) {
      const bool stalled = stalled_;
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      for (const auto& [client, server] : links) {
        fds.push_back({stalled ? -1 : client, POLLIN, 0});
        fds.push_back({server, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      for (std::size_t i = 0; i < links.size(); ++i) {
        auto& [client, server] = links[i];
        const bool up = !(fds[1 + 2 * i].revents & (POLLIN | POLLHUP | POLLERR)) ||
                        pump(client, server);
        const bool down = !(fds[2 + 2 * i].revents & (POLLIN | POLLHUP | POLLERR)) ||
                          pump(server, client);
        if (!up || !down) {
          ::close(client);
          ::close(server);
          client = server = -1;
        }
      }
      std::erase_if(links, [](const auto& link) { return link.first < 0; });
      if (fds[0].revents & POLLIN) {
        const int client = ::accept(listener_, nullptr, nullptr);
        const int server = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in target = loopback(target_port_);
        if (client >= 0 &&
            ::connect(server, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0) {
          links.emplace_back(client, server);
        } else {
          if (client >= 0) ::close(client);
          ::close(server);
        }
      }
      open_ = int(links.size());
    }
    for (const auto& [client, server] : links) {
      ::close(client);
      ::close(server);
    }
    open_ = 0;
  }

  int target_port_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stalled_{false};
  std::atomic<bool> stop_{false};
  std::atomic<int> open_{0};
  std::thread thread_;
};

// How much of the programme the video entry queue of the output `id` holds.
guint64 video_backlog(Recorder& recorder, const std::string& id) {
  auto guard = run(recorder.state()->read());
  GstElement* queue =
      gst_bin_get_by_name(GST_BIN(guard->pipeline.pipeline()), (id + "::video_queue").c_str());
  if (!queue) return 0;
  guint64 level = 0;
  g_object_get(queue, "current-level-time", &level, nullptr);
  gst_object_unref(queue);
  return level;
}

std::uintmax_t size_of(const std::filesystem::path& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : size;
}

TEST(RecorderRtmp, StreamsTheProgrammeAndLeavesWithoutHarm) {
  // The full programme size; the slower sanitizer build streams a third of its width and height.
  const int width = kSanitized ? 640 : 1920, height = kSanitized ? 360 : 1080;
  // Enough of a stream or a file to tell that it runs: a few seconds of either picture.
  const std::uintmax_t running = kSanitized ? 20000 : 100000;
  Nginx nginx;
  Feeds feeds(width, height);
  auto recorder = make_recorder(video_of(width, height));
  ASSERT_TRUE(recorder);
  ASSERT_TRUE(run(recorder->start()));
  auto dir = fresh_dir("rtmp-file");
  const auto file = (dir / "f.mp4").string();
  ASSERT_TRUE(run(recorder->add_output(output_kind::File{dir.string(), "f.mp4", std::nullopt}, "f")));
  // Added while live.
  ASSERT_TRUE(run(recorder->add_output(output_kind::Rtmp{nginx.url("one")}, "one")));
  const std::string expected_video = "h264,Main," + std::to_string(width) + "," + std::to_string(height) + ",30/1";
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
  ASSERT_TRUE(poll_until([&] { return size_of(nginx.recorded("two")) > running; }, 30s))
      << size_of(nginx.recorded("two")) << " bytes recorded";
  nginx.kill();
  ASSERT_TRUE(poll_until([&] { return run(recorder->serialized_state()).outputs.size() == 1; }, 30s));
  EXPECT_EQ(run(recorder->serialized_state()).outputs[0].id, "f");
  const auto after_kill = size_of(file);
  ASSERT_TRUE(poll_until([&] { return size_of(file) > after_kill + running; }, 30s));
  // The file's sound went on through all of it, as long as its picture at least (a loaded
  // machine's encoder may leave the picture's last frames behind at the end).
  auto ended = run(recorder->stop(true));
  ASSERT_TRUE(ended);
  ASSERT_EQ(ended->size(), 1u);
  const double video_end = probed_stream_end(file, "v");
  EXPECT_GT(video_end, 0);
  EXPECT_GE(probed_stream_end(file, "a"), video_end - 0.5);
  EXPECT_TRUE(run(recorder->destroy()));
}

// A server that accepts the stream and then stops reading, without closing, blocks the RTMP
// sink's writes. The encoders and the file go on; the stream is found out, removed and logged,
// and its bin lets go.
TEST(RecorderRtmp, AStalledServerTakesOnlyItsOwnOutput) {
  LogLines log;
  Nginx nginx;
  Relay relay(nginx.port());
  // Noise at a high rate fills the connection's buffers (some megabytes) in a few seconds.
  Feeds feeds(640, 360, "pattern=snow");
  auto video = video_of(640, 360);
  video.bitrate = 10000;
  auto recorder = make_recorder(video);
  ASSERT_TRUE(recorder);
  ASSERT_TRUE(run(recorder->start()));
  auto dir = fresh_dir("rtmp-stalled");
  const auto file = (dir / "f.mp4").string();
  ASSERT_TRUE(run(recorder->add_output(output_kind::File{dir.string(), "f.mp4", std::nullopt}, "f")));
  ASSERT_TRUE(run(recorder->add_output(output_kind::Rtmp{relay.url("stalled")}, "stalled")));
  ASSERT_TRUE(poll_until([&] { return size_of(nginx.recorded("stalled")) > 50000; }, 30s));
  GWeakRef stalled_bin;
  {
    auto guard = run(recorder->state()->read());
    GstElement* bin =
        gst_bin_get_by_name(GST_BIN(guard->pipeline.pipeline()), "output_muxer::stalled");
    ASSERT_NE(bin, nullptr);
    g_weak_ref_init(&stalled_bin, bin);
    gst_object_unref(bin);
  }
  auto bin_alive = [&] {
    GObject* bin = static_cast<GObject*>(g_weak_ref_get(&stalled_bin));
    if (bin) g_object_unref(bin);
    return bin != nullptr;
  };

  relay.stall();
  ASSERT_TRUE(poll_until([&] { return run(recorder->serialized_state()).outputs.size() == 1; }, 60s));
  EXPECT_EQ(run(recorder->serialized_state()).outputs[0].id, "f");
  // Found out by whichever comes first: its backlog running full, or its sink's write time-out.
  const int behind = log.count("Output stalled fell 5 s behind; removing it");
  const int failed = log.count("Output stalled failed; removing it");
  EXPECT_GE(behind + failed, 1);
  EXPECT_LE(behind, 1);
  EXPECT_LE(failed, 1);
  // The file goes on; the stalled stream's bin lets go without waiting for the server.
  const auto after_removal = size_of(file);
  ASSERT_TRUE(poll_until([&] { return size_of(file) > after_removal + 1000000; }, 60s));
  EXPECT_TRUE(poll_until([&] { return !bin_alive(); }, 60s));

  relay.close();
  g_weak_ref_clear(&stalled_bin);
  EXPECT_EQ(log.count("Output bin stalled dropped"), 1);
  auto ended = run(recorder->stop(true));
  ASSERT_TRUE(ended);
  ASSERT_EQ(ended->size(), 1u);
  EXPECT_EQ(shell("ffmpeg -v error -i " + quote(file) + " -f null - 2>&1").out, "");
  EXPECT_TRUE(run(recorder->destroy()));
}

// Removing a stream whose server stopped reading waits for it (its end of stream, its
// teardown) without the recorder's state: readers are served meanwhile, and other outputs can
// be added.
TEST(RecorderRtmp, RemovingAStalledStreamLeavesTheStateFree) {
  LogLines log;
  Nginx nginx;
  Relay relay(nginx.port());
  Feeds feeds(640, 360, "pattern=snow");
  auto video = video_of(640, 360);
  video.bitrate = 10000;
  auto recorder = make_recorder(video);
  ASSERT_TRUE(recorder);
  ASSERT_TRUE(run(recorder->start()));
  ASSERT_TRUE(run(recorder->add_output(output_kind::Rtmp{relay.url("stuck")}, "stuck")));
  ASSERT_TRUE(poll_until([&] { return size_of(nginx.recorded("stuck")) > 50000; }, 30s));

  // Stuck for sure once its entry queue holds what the sink does not take; removed well before
  // the sink's own write time-out (5 s) would fail it.
  relay.stall();
  ASSERT_TRUE(poll_until([&] { return video_backlog(*recorder, "stuck") >= GST_SECOND / 2; }, 30s));

  std::atomic<bool> removed{false};
  std::atomic<bool> removal_ended{false};
  runtime().spawn([&]() -> boost::asio::awaitable<void> {
    auto removing = recorder->remove_output("stuck");
    auto result = co_await std::move(removing);
    removed = result.has_value();
    removal_ended = true;
  });
  // The output leaves the state at once, while its removal still waits for the stuck sink.
  ASSERT_TRUE(poll_until([&] { return run(recorder->serialized_state()).outputs.empty(); }, 30s));
  EXPECT_FALSE(removal_ended);
  auto dir = fresh_dir("rtmp-stuck");
  ASSERT_TRUE(run(recorder->add_output(output_kind::File{dir.string(), "g.mp4", std::nullopt}, "g")));
  EXPECT_FALSE(removal_ended);

  relay.close();
  ASSERT_TRUE(poll_until([&] { return removal_ended.load(); }, 60s));
  EXPECT_TRUE(removed);
  EXPECT_TRUE(poll_until([&] { return log.count("Output bin stuck dropped") == 1; }, 60s));
  auto ended = run(recorder->stop(true));
  ASSERT_TRUE(ended);
  ASSERT_EQ(ended->size(), 1u);
  EXPECT_EQ((*ended)[0].id, "g");
  EXPECT_TRUE(run(recorder->destroy()));
}

// Ending a recording beside two streams whose servers stopped reading waits for them without
// the recorder's state: its readers are served while the streams give up, and the file is
// finished whole.
TEST(RecorderRtmp, EndingBesideStalledStreamsLeavesTheStateFree) {
  Nginx nginx;
  Relay first(nginx.port());
  Relay second(nginx.port());
  Feeds feeds(640, 360, "pattern=snow");
  auto video = video_of(640, 360);
  video.bitrate = 10000;
  auto recorder = make_recorder(video);
  ASSERT_TRUE(recorder);
  ASSERT_TRUE(run(recorder->start()));
  auto dir = fresh_dir("rtmp-end-stalled");
  const auto file = (dir / "f.mp4").string();
  ASSERT_TRUE(run(recorder->add_output(output_kind::File{dir.string(), "f.mp4", std::nullopt}, "f")));
  ASSERT_TRUE(run(recorder->add_output(output_kind::Rtmp{first.url("one")}, "one")));
  ASSERT_TRUE(run(recorder->add_output(output_kind::Rtmp{second.url("two")}, "two")));
  ASSERT_TRUE(poll_until([&] {
    return size_of(nginx.recorded("one")) > 50000 && size_of(nginx.recorded("two")) > 50000;
  }, 30s));

  // Both stuck for sure once their entry queues hold what the sinks do not take.
  first.stall();
  second.stall();
  ASSERT_TRUE(poll_until([&] {
    return video_backlog(*recorder, "one") >= GST_SECOND / 2 && video_backlog(*recorder, "two") >= GST_SECOND / 2;
  }, 30s));

  std::atomic<bool> ending_over{false};
  std::optional<Result<std::vector<RecorderOutput>>> ended;
  runtime().spawn([&]() -> boost::asio::awaitable<void> {
    auto stopping = recorder->stop(true);
    ended.emplace(co_await std::move(stopping));
    ending_over = true;
  });
  ASSERT_TRUE(poll_until([&] {
    return run(recorder->serialized_state()).status == RecorderStatus::Ended;
  }, 30s));
  EXPECT_TRUE(run(recorder->serialized_state()).outputs.empty());
  EXPECT_FALSE(ending_over) << "the state was read only once the ending was over";

  first.close();
  second.close();
  ASSERT_TRUE(poll_until([&] { return ending_over.load(); }, 60s));
  ASSERT_TRUE(ended && *ended);
  ASSERT_EQ((*ended)->size(), 3u);
  for (const auto& output : **ended) EXPECT_EQ(output.state, OutputState::Ended) << output.id;
  EXPECT_EQ(shell("ffmpeg -v error -i " + quote(file) + " -f null - 2>&1").out, "");
  EXPECT_TRUE(run(recorder->destroy()));
}

// An RTMPS server whose certificate does not verify gets no stream and no stream key: the
// output fails and goes, the file goes on.
TEST(RecorderRtmp, AnUnverifiedTlsServerGetsNoStream) {
  LogLines log;
  Nginx nginx;
  TlsTerminator tls(nginx.port());
  Feeds feeds;
  auto recorder = make_recorder();
  ASSERT_TRUE(recorder);
  ASSERT_TRUE(run(recorder->start()));
  auto dir = fresh_dir("rtmps-unverified");
  const auto file = (dir / "f.mp4").string();
  ASSERT_TRUE(run(recorder->add_output(output_kind::File{dir.string(), "f.mp4", std::nullopt}, "f")));
  auto added = run(recorder->add_output(output_kind::Rtmp{tls.url("sk-canary")}, "tls"));
  if (added) {
    ASSERT_TRUE(poll_until([&] { return run(recorder->serialized_state()).outputs.size() == 1; }, 30s));
    EXPECT_EQ(log.count("Output tls failed; removing it"), 1);
  }
  EXPECT_EQ(run(recorder->serialized_state()).outputs[0].id, "f");
  const auto before = size_of(file);
  ASSERT_TRUE(poll_until([&] { return size_of(file) > before + 100000; }, 30s));
  EXPECT_FALSE(std::filesystem::exists(nginx.recorded("sk-canary")));
  EXPECT_EQ(log.count("sk-canary"), 0);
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
  // Joined again and again, between keyframes most of the time: each first picture is one.
  for (int join = 0; join < 5; ++join) {
    const auto keyframe = first_picture_is_keyframe(kDebugPort, 10s);
    ASSERT_TRUE(keyframe.has_value()) << "join " << join << ": no picture";
    EXPECT_TRUE(*keyframe) << "join " << join << ": the first picture needs an earlier one";
  }
  auto decoded = shell("timeout 30 ffmpeg -v error -rw_timeout 10000000 -f flv -i " +
                       quote(kDebugUrl) + " -t 3 -f null - 2>&1");
  EXPECT_EQ(decoded.status, 0) << decoded.out;
  EXPECT_EQ(decoded.out, "");
  EXPECT_TRUE(run(recorder->destroy()));
}

}  // namespace
