// The page host for real: quorvinta-helper renders pages served by a test server on 127.0.0.1,
// their frames reach the controllers' texture sources and their sound the audio bridges, and a
// killed helper comes back with its pages. The test thread is the GPU's render thread; a
// thread of its own plays the program's main thread, served by the real pump loop.
#include <gst/app/gstappsink.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <cmath>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "platform/gpu/gpu.hpp"
#include "shared_lib/browser/browser_controller.hpp"
#include "shared_lib/browser/engine.hpp"
#include "shared_lib/browser/protocol.hpp"
#include "shared_lib/browser/public_proxy.hpp"
#include "shared_lib/browser/testing/page_host.hpp"
#include "shared_lib/gst/pipeline/monitor.hpp"
#include "canary.hpp"
#include "test_support.hpp"

namespace shared_lib::browser {
namespace {

namespace asio = boost::asio;
namespace gpu = platform::gpu;
namespace ie = media_stream::events::internal_events;
using gst::testing::poll_until;

// ---- the pages ----

std::string solid_page(const std::string& colour) {
  return "<html><body style=\"margin:0;background:" + colour + "\"></body></html>";
}

// A 440 Hz WebAudio tone over a green page.
const std::string kTonePage =
    "<html><body style=\"margin:0;background:#00ff00\"><script>"
    "const c=new AudioContext({sampleRate:48000});const o=c.createOscillator();"
    "o.frequency.value=440;const g=c.createGain();g.gain.value=0.5;o.connect(g);g.connect(c.destination);"
    "o.start();c.resume();</script></body></html>";

std::string answer(const std::string& path) {
  if (path.starts_with("/solid/")) return testing::http_answer("200 OK", solid_page("#" + path.substr(7)));
  if (path == "/tone") return testing::http_answer("200 OK", kTonePage);
  if (path == "/to-file") return testing::http_answer("302 Found", "", "Location: file:///etc/hostname\r\n");
  return testing::http_answer("404 Not Found", "");
}

// A page of the assets that reaches for the host's network in every way a page can: an image,
// fetch, XHR and a websocket to two loopback addresses and to a name of loopback. Once every
// attempt has settled the page turns green; the test then makes it navigate.
const std::string kReachingPage = R"(<html><body style="margin:0;background:#c81020"><script>
const q = new URLSearchParams(location.search);
const a = 'http://127.0.0.1:' + q.get('a'), b = 'http://127.0.0.2:' + q.get('b');
const named = 'http://localhost:' + q.get('a');
const image = src => new Promise(done => { const i = new Image(); i.onload = i.onerror = done; i.src = src; });
const settled = p => p.then(() => {}, () => {});
const request = url => new Promise(done => {
  const x = new XMLHttpRequest(); x.onloadend = done; x.open('GET', url); x.send(); });
const socket = url => new Promise(done => {
  try { const w = new WebSocket(url); w.onerror = w.onclose = done; w.onopen = () => w.close(); } catch (e) { done(); } });
Promise.all([image(a + '/image'), settled(fetch(b + '/fetch')), request(a + '/xhr'),
             socket('ws://127.0.0.2:' + q.get('b') + '/socket'), image(named + '/named')])
  .then(() => { document.body.style.background = '#00ff00'; });
</script></body></html>)";

// ---- the page host, its pages and the canaries, once per test program ----

struct Program {
  explicit Program(testing::PageHostOptions options) : host(std::move(options)) {}
  testing::PageServer server{answer};
  testing::Canary first{"127.0.0.1"};
  testing::Canary second{"127.0.0.2"};
  testing::RunningPageHost host;
};
Program* program = nullptr;

class PageHostEnvironment : public gst::testing::MediaEnvironment {
 public:
  void SetUp() override {
    gst::testing::MediaEnvironment::SetUp();
    testing::use_runtime_dir(gst::testing::temp_dir() / "run");
    const auto assets = gst::testing::temp_dir() / "assets";
    std::filesystem::create_directories(assets);
    {
      std::ofstream page(assets / "reaching.html");
      page << kReachingPage;
    }
    {
      std::ofstream page(assets / "still.html");
      page << solid_page("#1030e0");
    }
    program = new Program({.helper_path = QUORVINTA_HELPER_PATH,
                           .cache_dir = gst::testing::temp_dir() / "Browser",
                           .assets_dir = assets.string()});
    ASSERT_TRUE(program->host.started()) << program->host.failure();
  }
  void TearDown() override {
    delete program;
    program = nullptr;
    gst::testing::MediaEnvironment::TearDown();
  }
};
const auto* const environment = ::testing::AddGlobalTestEnvironment(new PageHostEnvironment);

// ---- checks ----

using testing::Bgra;
using testing::centre;

bool near(const Bgra& a, const Bgra& b) { return testing::near(a, b, 2); }

const media_types::VideoTextureKey kMainKey{{"main", {}, {}}, "browser", 0};

template <class T>
T run(asio::awaitable<T> task) {
  return program->host.run(std::move(task));
}

class Resizes {
 public:
  Resizes() : sink_(std::make_shared<studio::InProcessEventSink>()) {
    sink_->listen(std::string(ie::kAppEventName), [this](std::string_view body) {
      auto event = ie::read_app_event(body);
      if (!event) return;
      if (const auto* update = std::get_if<ie::SourceTextureUpdate>(&*event)) {
        std::lock_guard lock(mutex_);
        updates_.push_back(*update);
      }
    });
    emitter_ = std::make_shared<ie::MediaStreamEmitter>(sink_);
  }
  std::vector<ie::SourceTextureUpdate> updates() const {
    std::lock_guard lock(mutex_);
    return updates_;
  }
  std::shared_ptr<const ie::MediaStreamEmitter> emitter() const { return emitter_; }

 private:
  std::shared_ptr<studio::InProcessEventSink> sink_;
  std::shared_ptr<ie::MediaStreamEmitter> emitter_;
  mutable std::mutex mutex_;
  std::vector<ie::SourceTextureUpdate> updates_;
};

class PageHost : public ::testing::Test {
 protected:
  void SetUp() override {
    device_ = testing::device_on_this_thread(instance_);
    ASSERT_TRUE(device_.is_valid()) << "no EGL/GL 4.5 adapter";
  }

  std::shared_ptr<BrowserController> make(const std::string& id, BrowserSettings settings,
                                          PageReach reach = PageReach::Any, std::string client = {}) {
    auto made = run(BrowserController::create(id, std::move(settings), resizes_.emitter(), reach, std::move(client)));
    EXPECT_TRUE(made) << id;
    return made ? std::move(*made) : nullptr;
  }

  // The source's latest frame, its texture asked for while there is none.
  gpu_interop::FramePtr latest(BrowserController& controller) {
    return testing::latest_frame(controller.texture_source(), kMainKey, device_, program->host.runtime());
  }

  // Asks for the source's texture, then waits until the slot holds a frame of that size whose
  // centre is `colour`.
  bool shows(BrowserController& controller, std::uint32_t width, std::uint32_t height, Bgra colour,
             std::chrono::seconds limit = std::chrono::seconds(30)) {
    return poll_until(
        [&] {
          auto frame = latest(controller);
          auto middle = centre(frame);
          return frame && frame->width == width && frame->height == height && middle && near(*middle, colour);
        },
        limit);
  }

  gpu::Instance instance_;
  gpu::Device device_;
  Resizes resizes_;
};

constexpr Bgra kRed{0x20, 0x10, 0xc8};      // #c81020
constexpr Bgra kBlue{0xe0, 0x30, 0x10};     // #1030e0
constexpr Bgra kYellow{0x00, 0xd0, 0xf0};   // #f0d000
constexpr Bgra kGreen{0x00, 0xff, 0x00};

TEST_F(PageHost, ASolidPageFillsTheSourceAtItsSize) {
  auto controller = make("solid", {program->server.url("/solid/c81020"), 320, 240, 30, false});
  ASSERT_TRUE(controller);
  EXPECT_FALSE(controller->audio_source().has_value());
  EXPECT_FALSE(controller->audio_pipeline().has_value()) << "no sound, no audio receiver";
  EXPECT_EQ(controller->video_pipeline().name(), "browser::solid::video");
  EXPECT_TRUE(shows(*controller, 320, 240, kRed));
}

TEST_F(PageHost, AResizeANewUrlAndAScriptReachTheSource) {
  auto controller = make("changing", {program->server.url("/solid/c81020"), 320, 240, 30, false});
  ASSERT_TRUE(controller);
  ASSERT_TRUE(shows(*controller, 320, 240, kRed));

  auto settings = controller->settings();
  settings.width = 200;
  settings.height = 100;
  controller->update_settings(settings);
  ASSERT_TRUE(shows(*controller, 200, 100, kRed));
  bool resized = false;
  for (const auto& update : resizes_.updates()) resized |= update.width == 200 && update.height == 100;
  EXPECT_TRUE(resized) << "sourceResized 200x100";

  settings.url = program->server.url("/solid/1030e0");
  controller->update_settings(settings);
  ASSERT_TRUE(shows(*controller, 200, 100, kBlue));

  controller->execute_javascript("document.body.style.background='#f0d000'");
  EXPECT_TRUE(shows(*controller, 200, 100, kYellow));
  EXPECT_EQ(controller->settings().url, program->server.url("/solid/1030e0"));
}

// Goertzel power of `frequency` in the left channel of interleaved stereo samples.
double goertzel(const std::vector<float>& stereo, double frequency, double rate) {
  const double k = 2.0 * std::cos(2.0 * M_PI * frequency / rate);
  double s1 = 0, s2 = 0;
  for (std::size_t i = 0; i + 1 < stereo.size(); i += 2) {
    const double s0 = stereo[i] + k * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return s1 * s1 + s2 * s2 - k * s1 * s2;
}

// Scripts handed over while the page is still loading wait for the loaded page: at once after
// the page opens, and at once after it is sent to a new address. Each script changes only the
// page it is meant for, so one run in the document before cannot pass for it.
TEST_F(PageHost, AScriptSentWhileThePageLoadsRunsInTheLoadedPage) {
  auto controller = make("early", {program->server.url("/solid/c81020"), 320, 240, 30, false});
  ASSERT_TRUE(controller);
  controller->execute_javascript(
      "if (location.pathname === '/solid/c81020') document.body.style.background='#f0d000'");
  EXPECT_TRUE(shows(*controller, 320, 240, kYellow)) << "the script sent right after the page opened";

  auto settings = controller->settings();
  settings.url = program->server.url("/solid/00ff00");
  controller->update_settings(settings);
  controller->execute_javascript(
      "if (location.pathname === '/solid/00ff00') document.body.style.background='#1030e0'");
  EXPECT_TRUE(shows(*controller, 320, 240, kBlue)) << "the script sent right after the new address";
}

// The tone page calls resume(): WebKit's main thread then waits for its audio thread, which
// must not be held up behind the sound sink. A silent page beside it sends nothing, and
// closing the page with sound leaves the page host running.
TEST_F(PageHost, AWebAudioToneReachesTheBridgeOnlyWithSoundOn) {
  auto host = engine::helper_host();
  const pid_t helper = host->pid();
  const unsigned launches = host->launches();
  auto controller = make("tone", {program->server.url("/tone"), 160, 120, 30, true});
  ASSERT_TRUE(controller);
  ASSERT_TRUE(controller->audio_source().has_value());
  auto bridge = *controller->audio_source();
  // A tap on the bridge's tee.
  GstElement* pipeline = bridge.pipeline().pipeline();
  GstElement* queue = gst_element_factory_make("queue", nullptr);
  GstElement* tap = gst_element_factory_make("appsink", "tap");
  g_object_set(tap, "sync", FALSE, "max-buffers", 0u, nullptr);
  gst_bin_add_many(GST_BIN(pipeline), queue, tap, nullptr);
  ASSERT_TRUE(gst_element_link(queue, tap));
  GstPad* tee_src = gst_element_request_pad_simple(bridge.tee().get(), "src_%u");
  GstPad* queue_sink = gst_element_get_static_pad(queue, "sink");
  ASSERT_EQ(gst_pad_link(tee_src, queue_sink), GST_PAD_LINK_OK);
  gst_object_unref(queue_sink);
  gst_object_unref(tee_src);
  ASSERT_TRUE(run(bridge.activate()));

  std::vector<float> samples;
  int rate = 0, channels = 0;
  std::string format;
  const bool enough = poll_until(
      [&] {
        GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(tap), 0);
        if (sample == nullptr) return false;
        const GstStructure* s = gst_caps_get_structure(gst_sample_get_caps(sample), 0);
        gst_structure_get_int(s, "rate", &rate);
        gst_structure_get_int(s, "channels", &channels);
        format = gst_structure_get_string(s, "format");
        GstMapInfo map;
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        gst_buffer_map(buffer, &map, GST_MAP_READ);
        const auto* f = reinterpret_cast<const float*>(map.data);
        samples.insert(samples.end(), f, f + map.size / sizeof(float));
        gst_buffer_unmap(buffer, &map);
        gst_sample_unref(sample);
        return samples.size() >= 48000u * 2u;
      },
      std::chrono::seconds(40));
  ASSERT_TRUE(enough) << samples.size() << " samples";
  EXPECT_EQ(rate, 48000);
  EXPECT_EQ(channels, 2);
  EXPECT_EQ(format, "F32LE");
  // Past the start, where silence may lead the tone.
  std::vector<float> tail(samples.end() - 48000, samples.end());
  const double at440 = goertzel(tail, 440, 48000);
  const double at1000 = goertzel(tail, 1000, 48000);
  EXPECT_GT(at440, 0.0);
  EXPECT_GE(at440, 10.0 * at1000) << at440 << " vs " << at1000;
  (void)run(bridge.deactivate());

  auto silent = make("silent-tone", {program->server.url("/tone"), 160, 120, 30, false});
  ASSERT_TRUE(silent);
  EXPECT_FALSE(silent->audio_source().has_value());
  EXPECT_FALSE(std::filesystem::exists(protocol::audio_socket(engine::helper_host()->runtime_dir(), *silent->page())))
      << "a silent page sends no sound";
  EXPECT_TRUE(shows(*silent, 160, 120, kGreen));

  controller.reset();
  silent->execute_javascript("document.body.style.background='#f0d000'");
  EXPECT_TRUE(shows(*silent, 160, 120, kYellow));
  EXPECT_EQ(host->launches(), launches) << "the page host was restarted";
  EXPECT_EQ(host->pid(), helper);
}

TEST_F(PageHost, PagesOutsideTheWebAndTheAssetsAreRefused) {
  for (const std::string url : {"file:///etc/hostname", "data:text/html,<p>x</p>", "javascript:alert(1)"}) {
    auto made = run(BrowserController::create("refused", {url, 64, 64, 30, false}, resizes_.emitter()));
    ASSERT_FALSE(made) << url;
    EXPECT_EQ(made.error().inner().message, "URL not allowed") << url;
  }
  // A redirect to a file is a navigation the page host refuses: the page stays blank.
  auto redirected = make("redirected", {program->server.url("/to-file"), 64, 64, 30, false});
  ASSERT_TRUE(redirected);
  ASSERT_TRUE(poll_until([&] { return latest(*redirected) != nullptr; }));
  auto blank = centre(redirected->texture_source().slot()->latest());
  ASSERT_TRUE(blank);
  EXPECT_TRUE(blank->r > 240 && blank->g > 240 && blank->b > 240) << "blank page";
}

std::string reaching_url() {
  return "file://" + (gst::testing::temp_dir() / "assets" / "reaching.html").string() +
         "?a=" + std::to_string(program->first.port()) + "&b=" + std::to_string(program->second.port());
}

// Another client's page renders, and nothing it does reaches this machine's network: not its
// first load, its sub-resources, fetch, XHR, websockets, names of loopback, nor a navigation.
// The same page of the local client reaches both canaries.
TEST_F(PageHost, AnotherClientsPageReachesNoAddressOfThisMachine) {
  const std::string b = "http://" + program->second.authority();
  auto direct = make("peer-direct", {"http://" + program->first.authority() + "/direct", 96, 64, 30, false},
                     PageReach::PublicOnly);
  ASSERT_TRUE(direct) << "a refused first load still renders";
  auto peer = make("peer", {reaching_url(), 96, 64, 30, false}, PageReach::PublicOnly);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(shows(*peer, 96, 64, kGreen)) << "every attempt settled";
  peer->execute_javascript("location.href = '" + b + "/navigate'");
  auto& source = peer->texture_source();
  ASSERT_TRUE(poll_until([&] {
    auto middle = centre(source.slot()->latest());
    return middle && !near(*middle, kGreen);
  })) << "the navigation ended in the proxy's refusal";
  EXPECT_EQ(program->first.connections(), 0u);
  EXPECT_EQ(program->second.connections(), 0u);
  EXPECT_NE(peer->host().pid(), engine::helper_host()->pid()) << "a helper of their own";

  auto own = make("own", {reaching_url(), 96, 64, 30, false});
  ASSERT_TRUE(own);
  ASSERT_TRUE(shows(*own, 96, 64, kGreen));
  own->execute_javascript("location.href = '" + b + "/navigate'");
  EXPECT_TRUE(poll_until([&] {
    return program->first.saw("/image") && program->first.saw("/xhr") && program->first.saw("/named") &&
           program->second.saw("/fetch") && program->second.saw("/socket") && program->second.saw("/navigate");
  })) << program->first.requests().size() << " and " << program->second.requests().size() << " requests";
}

// The ports `pid` listens on at 127.0.0.1 over TCP: the listening sockets of this network
// whose inodes are among the process's open files.
std::vector<std::uint16_t> listening_ports(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::set<std::string> inodes;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(proc + "/fd", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code unreadable;
    const std::string target = std::filesystem::read_symlink(it->path(), unreadable).string();
    if (!unreadable && target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::vector<std::uint16_t> ports;
  std::ifstream table(proc + "/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (state != "0A" || inodes.count(inode) == 0 || !local.starts_with("0100007F:")) continue;
    ports.push_back(static_cast<std::uint16_t>(std::stoul(local.substr(9), nullptr, 16)));
  }
  return ports;
}

asio::ip::tcp::socket connect_to(asio::io_context& io, std::uint16_t port) {
  asio::ip::tcp::socket socket(io);
  socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  timeval limit{10, 0};
  setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return socket;
}

// The status line the proxy at `port` answers `request` with (10 s at most).
std::string status_through(std::uint16_t port, const std::string& request) {
  asio::io_context io;
  auto socket = connect_to(io, port);
  asio::write(socket, asio::buffer(request));
  std::string received;
  boost::system::error_code ec;
  asio::read(socket, asio::dynamic_buffer(received), ec);
  return received.substr(0, received.find("\r\n"));
}

// Whether nothing has come on the socket, nor its end.
bool still_waiting(asio::ip::tcp::socket& socket) {
  pollfd watched{socket.native_handle(), POLLIN, 0};
  return ::poll(&watched, 1, 0) == 0;
}

// Each other client's page has a page host, and so a proxy, of its own: one page holding every
// connection its proxy takes leaves the other page's proxy serving, while its own next
// connection is turned away as before.
TEST_F(PageHost, AnotherClientsPageHoldingItsWholeShareLeavesTheOtherPagesServed) {
  const std::string still = "file://" + (gst::testing::temp_dir() / "assets" / "still.html").string();
  const std::size_t reached = program->first.connections();
  auto a = make("share-a", {still, 64, 48, 30, false}, PageReach::PublicOnly);
  auto b = make("share-b", {still, 64, 48, 30, false}, PageReach::PublicOnly);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(shows(*a, 64, 48, kBlue));
  ASSERT_TRUE(shows(*b, 64, 48, kBlue));
  const pid_t helper_a = a->host().pid();
  const pid_t helper_b = b->host().pid();
  ASSERT_GT(helper_a, 0);
  ASSERT_GT(helper_b, 0);
  EXPECT_NE(helper_a, helper_b) << "the two pages share a page host";
  EXPECT_NE(helper_a, engine::helper_host()->pid());
  EXPECT_EQ(engine::public_page_hosts().size(), 2u);
  const auto ports_a = listening_ports(helper_a);
  const auto ports_b = listening_ports(helper_b);
  ASSERT_EQ(ports_a.size(), 1u) << "page A's proxy";
  ASSERT_EQ(ports_b.size(), 1u) << "page B's proxy";
  EXPECT_NE(ports_a[0], ports_b[0]);

  // Page A's whole share: as many connections as its proxy takes, each one still sending its
  // head. Its proxy takes them in the order they come.
  const std::size_t share = PublicProxy::Limits{}.connections;
  asio::io_context io;
  std::vector<asio::ip::tcp::socket> held;
  for (std::size_t i = 0; i < share; ++i) {
    held.push_back(connect_to(io, ports_a[0]));
    asio::write(held.back(), asio::buffer(std::string_view("CONNECT 127.0.0.1:")));
  }
  const std::string reach = "CONNECT " + program->first.authority() + " HTTP/1.1\r\nHost: x\r\n\r\n";
  EXPECT_EQ(status_through(ports_a[0], reach), "HTTP/1.1 503 Service Unavailable") << "page A past its share";
  EXPECT_EQ(status_through(ports_b[0], reach), "HTTP/1.1 403 Forbidden") << "page B is served";
  b->execute_javascript("document.body.style.background='#f0d000'");
  EXPECT_TRUE(shows(*b, 64, 48, kYellow));
  for (std::size_t i = 0; i < held.size(); ++i) {
    EXPECT_TRUE(still_waiting(held[i])) << "held connection " << i << " ended before the checks";
  }
  EXPECT_EQ(program->first.connections(), reached);

  // A page's host goes with its page.
  a.reset();
  EXPECT_TRUE(poll_until([&] { return engine::public_page_hosts().size() == 1u && kill(helper_a, 0) != 0; }))
      << "page A's helper is still running";
}

// Public-only pages take room client by client. Guest A asks past its share: its page past the
// share waits, and guest B's pages are built all the same; when one of A's pages goes, A's waiting
// page is built, and likewise B's. Their page hosts' resident memory, measured, stays within the
// room's bound, and a room whose memory is taken gives a newcomer none until it grows.
TEST_F(PageHost, EachClientsPublicPagesTakeRoomWithinItsShare) {
  const engine::PageRoom before = engine::page_room();
  struct Restore {
    engine::PageRoom room;
    ~Restore() { engine::set_page_room(room); }
  } restore{before};
  engine::set_page_room({4, before.memory_bytes});
  const std::string still = "file://" + (gst::testing::temp_dir() / "assets" / "still.html").string();
  auto page = [&](const std::string& id, const std::string& client) {
    return make(id, {still, 64, 48, 30, false}, PageReach::PublicOnly, client);
  };
  auto running = [](BrowserController& c) { return !engine::waits_for_room(c.host()) && c.host().pid() > 0; };

  // Two clients: a share of two hosts each. A's third page waits, B's two are built.
  auto a1 = page("room-a1", "guest-a");
  auto a2 = page("room-a2", "guest-a");
  auto a3 = page("room-a3", "guest-a");
  auto b1 = page("room-b1", "guest-b");
  auto b2 = page("room-b2", "guest-b");
  ASSERT_TRUE(a1 && a2 && a3 && b1 && b2);
  for (auto* built : {&a1, &a2, &b1, &b2}) EXPECT_TRUE(shows(**built, 64, 48, kBlue)) << (*built)->id();
  EXPECT_TRUE(engine::waits_for_room(a3->host()));
  EXPECT_EQ(a3->host().pid(), 0);
  EXPECT_FALSE(latest(*a3));

  // The running hosts' memory, each helper with what it started, within the bound.
  std::uint64_t total = 0;
  for (auto* built : {&a1, &a2, &b1, &b2}) {
    const std::uint64_t bytes = engine::resident_memory((*built)->host());
    EXPECT_GT(bytes, 0u) << (*built)->id();
    total += bytes;
  }
  EXPECT_LE(total, engine::page_room().memory_bytes);
  EXPECT_LE(total, 4 * engine::page_host_memory_estimate());

  // Room frees: A's waiting page is built; B's page past its share waits until one of B's goes.
  a1.reset();
  EXPECT_TRUE(poll_until([&] { return running(*a3); })) << "A's waiting page never got room";
  EXPECT_TRUE(shows(*a3, 64, 48, kBlue));
  auto b3 = page("room-b3", "guest-b");
  ASSERT_TRUE(b3);
  EXPECT_TRUE(engine::waits_for_room(b3->host()));
  b1.reset();
  EXPECT_TRUE(poll_until([&] { return running(*b3); })) << "B's waiting page never got room";
  EXPECT_TRUE(shows(*b3, 64, 48, kBlue));

  // Room counted in memory: the memory of the hosts running is all there is, so a newcomer's
  // page waits, and is built once the room grows.
  std::uint64_t now = 0;
  for (auto* built : {&a2, &a3, &b2, &b3}) now += engine::resident_memory((*built)->host());
  engine::set_page_room({protocol::kMaxPages, now});
  auto c1 = page("room-c1", "guest-c");
  ASSERT_TRUE(c1);
  EXPECT_TRUE(engine::waits_for_room(c1->host()));
  engine::set_page_room(before);
  EXPECT_TRUE(poll_until([&] { return running(*c1); })) << "the newcomer's page never got room";
  EXPECT_TRUE(shows(*c1, 64, 48, kBlue));
}

TEST_F(PageHost, AKilledHelperComesBackWithItsPagesAndEachReceiverReportsOnce) {
  auto first = make("first", {program->server.url("/solid/c81020"), 96, 64, 30, false});
  auto second = make("second", {program->server.url("/solid/1030e0"), 96, 64, 30, false});
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(shows(*first, 96, 64, kRed));
  ASSERT_TRUE(shows(*second, 96, 64, kBlue));

  gst::pipeline::MonitoredPipelines table;
  ASSERT_TRUE(gst::pipeline::add_to_table(table, first->video_pipeline(), "first"));
  ASSERT_TRUE(gst::pipeline::add_to_table(table, second->video_pipeline(), "second"));
  std::map<std::string, int> errors;
  auto handler = [&](const gst::pipeline::WeakGstreamerPipeline&, const std::set<std::string>& ids, GstMessage* m) {
    if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR) {
      for (const auto& id : ids) ++errors[id];
    }
  };

  auto host = engine::helper_host();
  const pid_t before = host->pid();
  const unsigned launches = host->launches();
  ASSERT_GT(before, 0);
  ASSERT_EQ(kill(before, SIGKILL), 0);
  ASSERT_TRUE(poll_until([&] {
    gst::pipeline::poll_table(table, handler);
    return errors["first"] >= 1 && errors["second"] >= 1;
  }));
  ASSERT_TRUE(poll_until([&] { return host->launches() > launches && host->pid() != 0; }));
  EXPECT_NE(host->pid(), before);
  first->texture_source().slot()->clear();
  second->texture_source().slot()->clear();
  EXPECT_TRUE(shows(*first, 96, 64, kRed));
  EXPECT_TRUE(shows(*second, 96, 64, kBlue));
  gst::pipeline::poll_table(table, handler);
  EXPECT_EQ(errors["first"], 1);
  EXPECT_EQ(errors["second"], 1);
}

TEST_F(PageHost, TheHelperDropsABrokenChannelAndTheHostStartsItAgain) {
  auto host = engine::helper_host();
  struct Case {
    std::string bytes;
    const char* why;
  };
  const Case cases[] = {{std::string("\x7f\xff\xff\xff", 4), "oversized frame"},
                        {std::string("\x00\x00\x00\x05{bad}", 9), "bad JSON"}};
  for (const auto& c : cases) {
    const pid_t before = host->pid();
    const unsigned launches = host->launches();
    host->send_raw(c.bytes);
    ASSERT_TRUE(poll_until([&] { return host->launches() > launches && host->pid() != 0 && host->pid() != before; }))
        << c.why;
  }
  auto after = make("after-broken", {program->server.url("/solid/c81020"), 64, 48, 30, false});
  ASSERT_TRUE(after);
  EXPECT_TRUE(shows(*after, 64, 48, kRed));
}

TEST(PageNumbers, TheSixtyFifthPageIsRefusedAndAClosedNumberIsFreeAgain) {
  // A host that never started: pages wait for a helper's greeting.
  asio::io_context io;
  HelperHost::Options options;
  options.helper_path = QUORVINTA_HELPER_PATH;
  options.cache_dir = (gst::testing::temp_dir() / "numbers").string();
  auto made = HelperHost::create(io.get_executor(), options);
  ASSERT_TRUE(made);
  auto host = std::move(*made);
  struct Quiet : PageListener {
    void on_opened(std::uint32_t) override {}
    void on_failed(std::uint32_t, const std::string&) override {}
    void on_lost(std::uint32_t, bool) override {}
  };
  auto listener = std::make_shared<Quiet>();
  std::set<std::uint32_t> pages;
  for (std::uint32_t i = 0; i < protocol::kMaxPages; ++i) {
    auto page = host->open_page({"http://127.0.0.1:9/", 8, 8, 30, false}, listener);
    ASSERT_TRUE(page) << i;
    pages.insert(*page);
  }
  EXPECT_EQ(pages.size(), protocol::kMaxPages);
  EXPECT_FALSE(host->open_page({"http://127.0.0.1:9/", 8, 8, 30, false}, listener));
  host->close_page(*pages.begin());
  io.run();
  io.restart();
  EXPECT_TRUE(host->open_page({"http://127.0.0.1:9/", 8, 8, 30, false}, listener));
  host.reset();
  io.run();
}

TEST(Helper, RunByHandItEndsAtOnceWithZero) {
  gint status = -1;
  const gchar* argv[] = {QUORVINTA_HELPER_PATH, nullptr};
  ASSERT_TRUE(g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr,
                           nullptr, &status, nullptr));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace shared_lib::browser
