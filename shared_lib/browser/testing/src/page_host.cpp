/*
 * Gives tests a running engine, a thread that plays the main thread, a small page server and a way
 * to read pixels back. The page host starts the runtime, then the engine, which posts its
 * main-thread work to that thread, then the pump; a failure is kept as text for the test to check.
 * The object must go while its runtime still runs, because the pump's stop is a coroutine.
 */
#include "shared_lib/browser/testing/page_host.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <cstdlib>
#include <istream>

namespace shared_lib::browser::testing {

namespace asio = boost::asio;
namespace gpu = platform::gpu;

void use_runtime_dir(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  // Without further options this replaces the mode, so a directory that already stood at 0755 ends
  // at 0700.
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
  setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
}

// ---- the main thread ----

MainThread::MainThread() : guard_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}

// stop() makes run() return even with closures still queued; those are dropped unrun. The join
// must come before io_ is destroyed, since the thread is inside it.
MainThread::~MainThread() {
  guard_.reset();
  io_.stop();
  thread_.join();
}

// The closure holds this object's address, so the object must outlive its users. True means
// queued, not yet run.
engine::MainThreadRunner MainThread::runner() {
  return [this](engine::Closure fn) {
    asio::post(io_, std::move(fn));
    return true;
  };
}

// ---- the page server ----

std::string http_answer(const std::string& status, const std::string& body, const std::string& headers) {
  return "HTTP/1.1 " + status + "\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + headers + "\r\n" + body;
}

// Port 0 lets the system pick a free port, which url() reads back from the acceptor.
PageServer::PageServer(Answer answer)
    : answer_(std::move(answer)), acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  // The first accept is queued before the thread starts, as run() returns at once when it has no
  // work.
  accept();
  thread_ = std::thread([this] { io_.run(); });
}

PageServer::~PageServer() {
  io_.stop();
  thread_.join();
}

std::string PageServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + path;
}

void PageServer::accept() {
  acceptor_.async_accept([this](boost::system::error_code ec, asio::ip::tcp::socket socket) {
    if (ec) return;
    auto s = std::make_shared<asio::ip::tcp::socket>(std::move(socket));
    auto buffer = std::make_shared<asio::streambuf>();
    // The handler's copies of s and buffer keep both alive until the read ends.
    asio::async_read_until(*s, *buffer, "\r\n\r\n", [this, s, buffer](boost::system::error_code rec, std::size_t) {
      if (rec) return;
      std::istream in(buffer.get());
      std::string method, path;
      in >> method >> path;
      auto reply = std::make_shared<std::string>(answer_(path));
      // The reply must outlive the write, so the handler owns it. When the handler goes, the last
      // hold on the socket goes too and the connection closes.
      asio::async_write(*s, asio::buffer(*reply), [s, reply](boost::system::error_code, std::size_t) {});
    });
    accept();
  });
}

// ---- the engine ----

RunningPageHost::RunningPageHost(PageHostOptions options) : runtime_(std::move(options.runtime)) {
  runtime_.start();
  engine::StartOptions start{.helper_path = std::move(options.helper_path),
                             .cache_dir = options.cache_dir.string(),
                             .assets_dir = std::move(options.assets_dir),
                             .main_thread = main_.runner()};
  auto started = runtime_.block_on(engine::initialize_engine(runtime_.executor(), std::move(start)));
  if (!started) {
    failure_ = started.error().to_string();
    return;
  }
  if (!options.pump) return;
  pump_ = runtime_.block_on(media_stream::process_manager::start_process_manager(nullptr));
  if (!pump_) failure_ = "the pump did not start";
}

RunningPageHost::~RunningPageHost() {
  engine::testing::reset_engine();
  // The pump's stop needs a running runtime, so it comes before runtime_.stop(). pump_ is empty
  // when the start failed or no pump was asked for.
  if (pump_) runtime_.block_on(pump_->stop());
  pump_.reset();
  runtime_.stop();
}

// ---- what comes back ----

gpu::Device device_on_this_thread(gpu::Instance& instance) {
  auto adapter = instance.request_adapter();
  if (!adapter) return {};
  return adapter->request_device({"pages", gpu::Feature::none, gpu::RenderThread::current});
}

gpu_interop::FramePtr latest_frame(gst::video::bridge::ExternalTextureSource& source,
                                   const media_types::VideoTextureKey& key,
                                   const gpu::Device& device, platform::runtime::Runtime& runtime) {
  auto frame = source.slot()->latest();
  if (!frame) {
    auto asking = source.create_texture(key, device, device.queue());
    (void)runtime.block_on(std::move(asking));
  }
  return frame;
}

bool near(const Bgra& a, const Bgra& b, int tolerance) {
  return std::abs(a.b - b.b) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.r - b.r) <= tolerance;
}

std::optional<Bgra> pixel(const gpu_interop::FramePtr& frame, std::uint32_t x, std::uint32_t y) {
  if (!frame || x >= frame->width || y >= frame->height) return std::nullopt;
  GstMapInfo map;
  if (!gst_buffer_map(frame->buffer, &map, GST_MAP_READ)) return std::nullopt;
  // Rows are stride bytes apart, which may exceed width * 4. With offset 0 and stride 1280, pixel
  // (3, 2) starts at 2 * 1280 + 3 * 4 = 2572. The casts keep the product from wrapping at 32 bits.
  const std::size_t at = frame->offset + std::size_t(y) * frame->stride + std::size_t(x) * 4;
  std::optional<Bgra> out;
  if (at + 4 <= map.size) out = Bgra{map.data[at], map.data[at + 1], map.data[at + 2]};
  gst_buffer_unmap(frame->buffer, &map);
  return out;
}

std::optional<Bgra> centre(const gpu_interop::FramePtr& frame) {
  if (!frame) return std::nullopt;
  return pixel(frame, frame->width / 2, frame->height / 2);
}

}  // namespace shared_lib::browser::testing
