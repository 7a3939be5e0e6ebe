// Downloads, avatars, uploads and removals against the loopback HTTPS test service (its CA made
// at run time). Retry pauses go through a clock that records them and returns at once.
#include "graphics_engine/assets/download.hpp"
#include "graphics_engine/assets/files.hpp"
#include "graphics_engine/assets/sync.hpp"
#include "graphics_engine/assets/upload.hpp"

#include "platform/log/capture.hpp"
#include "platform/runtime/runtime.hpp"
#include "shared_lib/ws/testing/test_service.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <jpeglib.h>
#include <png.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <unistd.h>

namespace graphics_engine::assets {
namespace {

using shared_lib::Result;
using shared_lib::studio::Client;
using shared_lib::studio::ImageSource;
using shared_lib::studio::Source;
using shared_lib::studio::TextSource;
using shared_lib::ws::testing::Route;
using shared_lib::ws::testing::TestService;
using Bytes = std::vector<std::uint8_t>;

// Checks the asset coroutines from call to side effect: a fixture owns a runtime, a test service,
// a recording clock and a scratch directory, and builds from them the context that its tests pass
// on. A test seeds routes or cache files, blocks on the coroutine, then compares the result with
// the requests the service saw, the files on disk and the captured log lines. Upload and removal
// tests also expect this token in the Authorization header, while the fixture's destructor
// searches the log for it.
constexpr const char* kToken = "tok-secret-7f3a";

// Each channel follows its own formula, wrapped to a byte, so swapped channels or shifted rows
// change the result. Pixel 1 is (7, 18, 0, 254) and pixel 40 is (24, 13, 5, 215). Alpha stays
// between 55 and 255, so partly transparent pixels occur but fully transparent ones do not.
Bytes gradient_rgba(std::uint32_t w, std::uint32_t h) {
  Bytes px(std::size_t(w) * h * 4);
  for (std::uint32_t i = 0; i < w * h; ++i) {
    px[i * 4 + 0] = std::uint8_t(i * 7);
    px[i * 4 + 1] = std::uint8_t(i * 13 + 5);
    px[i * 4 + 2] = std::uint8_t(i >> 3);
    px[i * 4 + 3] = std::uint8_t(255 - (i % 200));
  }
  return px;
}

// Pixels that do not compress: the PNG stays about as large as the raw image.
Bytes noise_rgba(std::uint32_t w, std::uint32_t h) {
  Bytes px(std::size_t(w) * h * 4);
  // The xorshift state must start nonzero: zero maps to itself and would fill the image with
  // zeros. The fixed start gives the same bytes on every run.
  std::uint32_t x = 2463534242u;
  for (auto& b : px) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = std::uint8_t(x);
  }
  return px;
}

// Encodes tightly packed RGBA rows; the row stride of 0 tells libpng to work it out from the
// width. A failed encode marks the test as failed but still returns.
Bytes encode_png(const Bytes& rgba, std::uint32_t w, std::uint32_t h) {
  png_image image{};
  // libpng's simplified API refuses an image whose version field is not set.
  image.version = PNG_IMAGE_VERSION;
  image.width = w;
  image.height = h;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With a null buffer libpng writes nothing and only stores the needed byte count in size, which
  // then sizes the buffer for the second call.
  EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr));
  Bytes out(size);
  EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr));
  // The second call updates size to the bytes really written, so the buffer is cut to the exact
  // file length that later comparisons rely on.
  out.resize(size);
  return out;
}

// Makes a one-channel JPEG, so the avatar code has to widen grey to RGBA itself. Values repeat
// every 251 pixels, which does not line up with a width of 100: the rows start at 0, 100, 200, 49.
Bytes encode_grey_jpeg(std::uint32_t w, std::uint32_t h) {
  Bytes grey(std::size_t(w) * h);
  for (std::size_t i = 0; i < grey.size(); ++i) grey[i] = std::uint8_t(i % 251);
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  // The error manager has to be in place before jpeg_create_compress, which may already report
  // through it.
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // A null buffer with size 0 makes libjpeg allocate the output and grow it as needed; the caller
  // then owns it and releases it with free.
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = w;
  c.image_height = h;
  c.input_components = 1;
  c.in_color_space = JCS_GRAYSCALE;
  // The defaults are derived from in_color_space, so the colour space has to be set before this
  // call.
  jpeg_set_defaults(&c);
  jpeg_start_compress(&c, TRUE);
  // libjpeg advances next_scanline itself as it accepts rows, so the loop needs no counter of its
  // own.
  while (c.next_scanline < h) {
    JSAMPROW row = grey.data() + std::size_t(c.next_scanline) * w;
    jpeg_write_scanlines(&c, &row, 1);
  }
  // Finishing flushes the last bytes and stores the final pointer and size in out and size, so the
  // copy below must come after it.
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  Bytes bytes(out, out + size);
  std::free(out);
  return bytes;
}

std::string as_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

Bytes read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Creates the parent directories first, so a test can seed the cache before any download has made
// the folder. Empty input still creates a file of length zero. The stream closes on return, so the
// bytes can be read right after.
void write_all(const std::filesystem::path& p, const Bytes& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Records every pause asked for and returns at once.
class RecordingClock final : public platform::runtime::Clock {
 public:
  // Time stands still here: a deadline minus now() is exactly the pause the caller asked for, with
  // no drift from the test's own running time.
  time_point now() const override { return time_point{} + std::chrono::hours(1); }
  boost::asio::awaitable<void> sleep_until(time_point deadline) override {
    // Runtime workers write the list while the test thread may read it. The coroutine does not
    // suspend while it holds the lock.
    std::lock_guard lk(mu_);
    // A deadline of now() plus two seconds is stored as 2000.
    pauses_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now()));
    co_return;
  }
  std::vector<std::chrono::milliseconds> pauses() const {
    std::lock_guard lk(mu_);
    return pauses_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::chrono::milliseconds> pauses_;
};

// Shared setup for the tests that need the service. Tests change token_ and token_provider_, add
// routes or seed files, and only then call context() and run().
class RemoteAssets : public ::testing::Test {
 protected:
  RemoteAssets() {
    // The process id and the object's address keep test processes running side by side out of each
    // other's directories.
    dir_ = std::filesystem::temp_directory_path() /
           ("quorvinta-assets-" + std::to_string(::getpid()) + "-" +
            std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    std::filesystem::create_directories(dir_);
    // Debug lines have to reach the capture too, both for the tests that count them and for the
    // token search in the destructor.
    platform::log::set_filter("debug");
    rt_.start();
  }
  ~RemoteAssets() override {
    // The runtime stops before the directory is removed and the records are read, so no worker is
    // still writing files or log lines by then.
    rt_.stop();
    platform::log::set_filter(platform::log::kDefaultFilter);
    std::error_code ignored;
    // The error_code overload reports a failed removal through its argument instead of throwing
    // out of the destructor.
    std::filesystem::remove_all(dir_, ignored);
    // Whatever happened, the token never reached a log line.
    for (const auto& r : capture_.records()) EXPECT_EQ(r.message.find(kToken), std::string::npos) << r.message;
  }

  // Builds a fresh context on each call, but with the same directory, clock, service and pool, so
  // a second call finds the files the first one cached. It holds a pointer into the fixture and
  // must not be used after it.
  AssetContextPtr context(bool allow_loopback = true) {
    auto c = std::make_shared<AssetContext>();
    c->assets_dir = dir_ / "assets";
    if (token_provider_) {
      // The lambda reads token_ when it is called, whereas token_provider_ is read once, while the
      // context is built. A test that clears token_provider_ must do so before calling context().
      c->auth_token_provider = [this]() -> Result<std::string> {
        if (!token_) return shared_lib::errors::ApplicationError::generic(shared_lib::errors::ErrorCode::Error,
                                                                          "Missing auth token");
        return *token_;
      };
    }
    c->service_host = "127.0.0.1:" + std::to_string(service_.port());
    c->blocking_pool = &rt_.blocking_pool();
    // Lets the client verify the certificate the loopback service presents, since its CA is not
    // among the system's.
    c->http.extra_ca_file = service_.ca_file();
    c->http.clock = clock_;
    // Loopback is refused unless listed here; the refusal test passes false to see a download stop
    // before any request.
    if (allow_loopback) c->allowed_addresses = {"127.0.0.1"};
    return c;
  }

  std::string url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(service_.port()) + std::string(path);
  }
  // Gives the path where a download of this URL is expected to land. Tests use it both to seed the
  // cache and to look for results, so it has to follow the same naming as the downloader.
  std::filesystem::path cached(std::string_view u) const { return dir_ / "assets" / "Image" / cache_name(u, AssetKind::Image); }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    // Blocks the test thread until the coroutine finishes on the runtime's workers, so requests
    // and files can be checked on the next line.
    return rt_.block_on(std::move(task));
  }

  // The lines at warning level or above.
  std::size_t problem_lines() {
    // Works on the list returned by one records() call, so begin and end belong to the same
    // container.
    auto records = capture_.records();
    return static_cast<std::size_t>(std::count_if(records.begin(), records.end(),
                                                  [](const auto& r) { return r.level >= spdlog::level::warn; }));
  }

  std::size_t log_lines_starting(std::string_view prefix) {
    auto records = capture_.records();
    return static_cast<std::size_t>(std::count_if(records.begin(), records.end(),
                                                  [&](const auto& r) { return r.message.starts_with(prefix); }));
  }

  // Declared first and so destroyed last: the capture outlives the runtime and the service and
  // still catches what they log while shutting down.
  platform::log::ScopedCapture capture_;
  platform::runtime::Runtime rt_{platform::runtime::Runtime::Options{.workers = 2, .blocking_threads = 2, .name = "assets-remote"}};
  TestService service_;
  // Shared with every context the fixture builds, so the pauses of all calls in one test end up in
  // one list.
  std::shared_ptr<RecordingClock> clock_ = std::make_shared<RecordingClock>();
  std::optional<std::string> token_ = kToken;
  // False: the context has no token provider at all (no session was ever set up).
  bool token_provider_ = true;
  std::filesystem::path dir_;
};

// ---- downloads -----------------------------------------------------------------------------

TEST_F(RemoteAssets, ImageIsDownloadedOnceThenReadFromTheCache) {
  const Bytes png = encode_png(gradient_rgba(40, 30), 40, 30);
  service_.route("/img/a.png", Route{.status = 200, .headers = {}, .body = as_text(png)});
  const std::string u = url("/img/a.png");
  auto path = run(download_image(context(), u));
  ASSERT_TRUE(path) << path.error().to_string();
  EXPECT_EQ(*path, cached(u).string());
  EXPECT_EQ(read_all(*path), png);
  // Only the finished file is there: no temporary file left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(cached(u).parent_path()), {}), 1);
  // The second call uses a new context, so a hit can only come from the file on disk or
  // process-wide state, not from the first context.
  auto again = run(download_image(context(), u));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *path);
  EXPECT_EQ(service_.routed_requests().size(), 1u);
  // The line shows the URL in redacted form and the size of the body. The count of one also shows
  // that the cached read does not log a second download.
  EXPECT_EQ(log_lines_starting(platform::log::redact_url(u) + " downloaded " + std::to_string(png.size()) + " bytes in "), 1u);
}

TEST_F(RemoteAssets, AnyFileAlreadyThereIsTheCopyEvenEmpty) {
  const std::string u = url("/img/empty.png");
  write_all(cached(u), {});
  auto path = run(download_image(context(), u));
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, cached(u).string());
  // Zero accepted connections is stricter than zero requests: not even a handshake was started.
  EXPECT_EQ(service_.connections_accepted(), 0u);
}

// Three attempts have two pauses between them and none after the last. The bounds allow a base of
// 2 s, then 4 s, each with up to a fifth added: 2000 to 2400 ms and 4000 to 4800 ms.
TEST_F(RemoteAssets, NotFoundIsAskedThreeTimesWithGrowingPauses) {
  service_.route("/img/gone.png", Route{.status = 404, .headers = {}, .body = "no"});
  const std::string u = url("/img/gone.png");
  auto path = run(download_image(context(), u));
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().inner().message, "Failed to send request. Attempts: 3");
  EXPECT_EQ(service_.routed_requests().size(), 3u);
  const auto pauses = clock_->pauses();
  ASSERT_EQ(pauses.size(), 2u);
  EXPECT_GE(pauses[0].count(), 2000);
  EXPECT_LE(pauses[0].count(), 2400);
  EXPECT_GE(pauses[1].count(), 4000);
  EXPECT_LE(pauses[1].count(), 4800);
  EXPECT_FALSE(std::filesystem::exists(cached(u)));
  // The error carries the failure and writes nothing: its handler writes it.
  ASSERT_TRUE(path.error().inner().error);
  EXPECT_EQ(path.error().inner().error->diagnostic, "GET /img/gone.png: HTTP status 404");
  EXPECT_EQ(problem_lines(), 0u);
}

// Every refusal spends the attempts, reaches the service as often as the case says, and leaves
// the cache directory empty.
TEST_F(RemoteAssets, RefusedDownloadsLeaveNothingInTheCache) {
  Route big;
  // One byte over the limit, the smallest body that must be refused.
  big.body = std::string(kMaxDownloadBytes + 1, 'x');
  service_.route("/big.png", big);
  service_.route("/small.png", Route{.status = 200, .headers = {}, .body = "png?"});
  // Builds the chain /hop1 to /hop5 with four redirects in it. Each attempt requests /hop1 to
  // /hop4 and refuses the fourth redirect, so three attempts make 12 requests. /hop5 answers 200,
  // so a looser limit would show up as a success.
  for (int i = 1; i <= 4; ++i)
    service_.route("/hop" + std::to_string(i), Route{.status = 302, .headers = {{"Location", "/hop" + std::to_string(i + 1)}}, .body = {}});
  service_.route("/hop5", Route{.status = 200, .headers = {}, .body = "img"});
  service_.route("/moved", Route{.status = 301, .headers = {}, .body = {}});  // no Location
  struct Case {
    const char* name;
    std::string url;
    bool allow_loopback;
    std::size_t routed;  // requests that reached the service
    std::string message;
  };
  const std::string plain = "http://127.0.0.1:" + std::to_string(service_.port()) + "/small.png";
  // The routed column tells refusals before sending (0) from those after a reply. A redirect
  // without a Location is not retried: one request, and the file-writing message instead of the
  // attempts one.
  const Case cases[] = {
      {"plain http", plain, true, 0, "Failed to send request. Attempts: 3"},
      {"loopback without the test's opt-in", url("/small.png"), false, 0, "Failed to send request. Attempts: 3"},
      {"body over 32 MiB", url("/big.png"), true, 3, "Failed to send request. Attempts: 3"},
      {"fourth redirect", url("/hop1"), true, 12, "Failed to send request. Attempts: 3"},
      {"not a URL", "not a url", true, 0, "Failed to send request. Attempts: 3"},
      {"redirect without a place", url("/moved"), true, 1, "Failed to write file for " + url("/moved")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The service's list grows across the cases, so each case is measured by the difference.
    const std::size_t before = service_.routed_requests().size();
    auto path = run(download_image(context(c.allow_loopback), c.url));
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().inner().message, c.message);
    EXPECT_EQ(service_.routed_requests().size() - before, c.routed);
    // directory_iterator throws if the directory is missing, so this also needs the refused
    // download to have created it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ / "assets" / "Image"), {}), 0);
  }
}

// Six tasks ask for the same URL on two workers. One request in total means the others waited for
// it or found its file.
TEST_F(RemoteAssets, ConcurrentDownloadsOfOneUrlMakeOneRequest) {
  const Bytes png = encode_png(gradient_rgba(64, 64), 64, 64);
  service_.route("/img/shared.png", Route{.status = 200, .headers = {}, .body = as_text(png)});
  const std::string u = url("/img/shared.png");
  auto ctx = context();
  constexpr int kTasks = 6;
  std::atomic<int> ok{0}, done{0};
  for (int i = 0; i < kTasks; ++i) {
    // A coroutine lambda reads its captures through the closure object, not from its own frame, so
    // the callable is handed to spawn rather than a started awaitable.
    auto task = [ctx, u, &ok, &done]() -> boost::asio::awaitable<void> {
      auto downloading = download_image(ctx, u);
      auto path = co_await std::move(downloading);
      // Reads the file the moment the path is returned: a task that got the path before the
      // content was in place would not be counted.
      if (path && read_all(*path).size() > 0) ++ok;
      // Raised after ok, so once done reaches 6 the value of ok is final.
      ++done;
    };
    rt_.spawn(task);
  }
  ASSERT_TRUE(TestService::wait_until([&] { return done == kTasks; }));
  EXPECT_EQ(ok, kTasks);
  EXPECT_EQ(service_.routed_requests().size(), 1u);
}

// A frame's worth of work keeps running on a single worker while a download waits on a
// server that stopped sending.
TEST_F(RemoteAssets, StalledServerDoesNotHoldTheRuntime) {
  // A runtime with a single worker: if the download blocked its thread while waiting, nothing else
  // could run and the ticker would stop.
  platform::runtime::Runtime one{platform::runtime::Runtime::Options{.workers = 1, .blocking_threads = 1, .name = "one"}};
  one.start();
  auto ctx = std::make_shared<AssetContext>(*context());
  // The copied context still points at the fixture's pool; moving it over keeps the download's
  // blocking work on the runtime being measured.
  ctx->blocking_pool = &one.blocking_pool();
  Route stalled;
  stalled.body = std::string(5000, 'y');
  stalled.stall_after = 100;
  service_.route("/img/stalled.png", stalled);
  std::atomic<bool> finished{false};
  std::atomic<int> ticks{0};
  auto download = [ctx, u = url("/img/stalled.png"), &finished]() -> boost::asio::awaitable<void> {
    auto downloading = download_image(ctx, u);
    auto result = co_await std::move(downloading);
    finished = true;
  };
  one.spawn(download);
  auto ticker = [&ticks, &finished]() -> boost::asio::awaitable<void> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    // The loop ends by itself once the download is finished.
    while (!finished) {
      timer.expires_after(std::chrono::milliseconds(2));
      co_await timer.async_wait(boost::asio::use_awaitable);
      ++ticks;
    }
  };
  one.spawn(ticker);
  ASSERT_TRUE(TestService::wait_until([&] { return service_.routed_requests().size() == 1; }));
  // Snapshot taken after the request has arrived, so the 50 further ticks fall in the waiting
  // time. At 2 ms each they cover at least about 100 ms.
  const int at_stall = ticks;
  ASSERT_TRUE(TestService::wait_until([&] { return ticks >= at_stall + 50; }));
  // Still unfinished, so the ticks really ran beside a pending download and not after it.
  EXPECT_FALSE(finished);
  // Ends the stalled reply; the remaining attempts find the port closed.
  service_.kill();
  // Quick despite the retries, because the recording clock skips their pauses.
  ASSERT_TRUE(TestService::wait_until([&] { return finished.load(); }));
  EXPECT_FALSE(std::filesystem::exists(cached(url("/img/stalled.png"))));
  // The ticker may still be in its last wait. Stopping here ends it before ticks and finished,
  // which it holds by reference, go out of scope.
  one.stop();
}

// ---- audio avatars ---------------------------------------------------------------------------

TEST_F(RemoteAssets, CachedPngAvatarKeepsItsPixelsWithoutARequest) {
  // Unequal sides reveal swapped dimensions, and the varied alpha reveals premultiplied colours.
  // PNG is lossless, so the pixels can be compared exactly.
  const Bytes rgba = gradient_rgba(17, 9);
  const std::string u = url("/avatars/me.png");
  write_all(cached(u), encode_png(rgba, 17, 9));
  auto avatar = run(create_audio_avatar(context(), u));
  ASSERT_TRUE(avatar) << avatar.error().to_string();
  EXPECT_EQ(avatar->width, 17u);
  EXPECT_EQ(avatar->height, 9u);
  EXPECT_EQ(avatar->pixels, rgba);
  EXPECT_EQ(service_.connections_accepted(), 0u);
}

TEST_F(RemoteAssets, GreyJpegAvatarIsDownloadedAndBecomesOpaqueGrey) {
  service_.route("/avatars/grey.jpg", Route{.status = 200, .headers = {}, .body = as_text(encode_grey_jpeg(100, 50))});
  auto avatar = run(create_audio_avatar(context(), url("/avatars/grey.jpg")));
  ASSERT_TRUE(avatar) << avatar.error().to_string();
  // 100 x 50 pixels with 4 bytes each.
  ASSERT_EQ(avatar->pixels.size(), 20000u);
  // JPEG is lossy, so the grey values are not compared with the source; only equal colour channels
  // and full alpha are required.
  for (std::size_t i = 0; i < avatar->pixels.size(); i += 4) {
    ASSERT_EQ(avatar->pixels[i], avatar->pixels[i + 1]) << i;
    ASSERT_EQ(avatar->pixels[i], avatar->pixels[i + 2]) << i;
    ASSERT_EQ(avatar->pixels[i + 3], 255) << i;
  }
  EXPECT_TRUE(std::filesystem::exists(cached(url("/avatars/grey.jpg"))));
}

TEST_F(RemoteAssets, AvatarFailuresKeepTheirMessages) {
  service_.route("/avatars/missing.png", Route{.status = 404, .headers = {}, .body = {}});
  const std::string text_url = url("/avatars/text.png");
  write_all(cached(text_url), Bytes{'h', 'e', 'l', 'l', 'o'});
  auto missing = run(create_audio_avatar(context(), url("/avatars/missing.png")));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().inner().message, "Failed to send request. Attempts: 3");
  EXPECT_EQ(service_.routed_requests().size(), 3u);
  auto not_image = run(create_audio_avatar(context(), text_url));
  ASSERT_FALSE(not_image);
  EXPECT_EQ(not_image.error().inner().message, "Failed to read image bytes");
  // A cached file that does not decode is left in place and not deleted.
  EXPECT_TRUE(std::filesystem::exists(cached(text_url)));
}

// ---- upload ----------------------------------------------------------------------------------

class UploadTest : public RemoteAssets {
 protected:
  UploadTest() {
    // The default reply is a success. Tests that need another one set the same route again.
    service_.route("/api/image-sources",
                   Route{.status = 200, .headers = {}, .body = R"({"id":7,"url":"https://cdn.test/i/pic.png"})"});
  }
  std::filesystem::path file(const std::string& name, const Bytes& bytes) {
    // Kept outside the assets directory, so the source files do not disturb checks on the cache.
    const auto p = dir_ / "uploads" / name;
    write_all(p, bytes);
    return p;
  }
};

// The raw request as the service receives it, built here from the form's layout.
TEST_F(UploadTest, FormIsSentExactlyAndTheCopyLandsInTheCache) {
  const Bytes png = encode_png(noise_rgba(80, 60), 80, 60);
  // The raw pixels take 19200 bytes. Noise keeps the PNG above 12288, so the body cannot fit in a
  // few small writes.
  ASSERT_GT(png.size(), 3 * 4096u);  // several chunks
  const auto path = file("we\"ird\\name.png", png);
  auto uploaded = run(upload_image(context(), path.string(), "team-42"));
  ASSERT_TRUE(uploaded) << uploaded.error().to_string();
  EXPECT_EQ(uploaded->url, "https://cdn.test/i/pic.png");
  EXPECT_EQ(uploaded->data, png);
  EXPECT_EQ(uploaded->width, 80u);
  EXPECT_EQ(uploaded->height, 60u);

  const auto seen = service_.routed_seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/image-sources");
  EXPECT_EQ(seen[0].authorization, std::string("Bearer ") + kToken);
  std::smatch m;
  // Four groups of 16 hex digits joined by dashes. The boundary is random, so it is captured here
  // and used to rebuild the expected body.
  const std::regex type("multipart/form-data; boundary=((?:[0-9a-f]{16}-){3}[0-9a-f]{16})");
  ASSERT_TRUE(std::regex_match(seen[0].content_type, m, type)) << seen[0].content_type;
  const std::string b = m[1];
  const std::string expected = "--" + b + "\r\n" +
                               "Content-Disposition: form-data; name=\"teamId\"\r\n\r\n" + "team-42\r\n" +
                               "--" + b + "\r\n" +
                               "Content-Disposition: form-data; name=\"image\"; filename=\"we\\\"ird\\\\name.png\"\r\n" +
                               "Content-Type: image/png\r\n\r\n" + as_text(png) + "\r\n" + "--" + b + "--\r\n";
  EXPECT_EQ(seen[0].body, expected);
  // The announced length must count the part headers, the boundaries and the escape characters as
  // well as the image.
  EXPECT_EQ(seen[0].content_length, std::to_string(expected.size()));

  // The copy is where a download of the URL looks: no request for it.
  EXPECT_EQ(read_all(cached("https://cdn.test/i/pic.png")), png);
  // Nothing serves this address in the test, so success proves the cached copy was used. The one
  // routed request is the upload.
  auto found = run(download_image(context(), "https://cdn.test/i/pic.png"));
  ASSERT_TRUE(found);
  EXPECT_EQ(service_.routed_requests().size(), 1u);
}

TEST_F(UploadTest, EachUploadDrawsItsOwnBoundaryAndNamesItsType) {
  const Bytes png = encode_png(gradient_rgba(4, 4), 4, 4);
  const auto plain = file("noext", png);
  ASSERT_TRUE(run(upload_image(context(), plain.string(), "t")));
  ASSERT_TRUE(run(upload_image(context(), plain.string(), "t")));
  const auto seen = service_.routed_seen();
  ASSERT_EQ(seen.size(), 2u);
  // The same file is sent twice, so the content types can differ only in the boundary.
  EXPECT_NE(seen[0].content_type, seen[1].content_type);
  EXPECT_THAT(seen[0].body, ::testing::HasSubstr("filename=\"noext\"\r\nContent-Type: application/octet-stream\r\n\r\n"));
}

// Nothing reaches the service when the upload is refused before sending.
TEST_F(UploadTest, RefusalsBeforeSendingSendNothing) {
  const Bytes png = encode_png(gradient_rgba(4, 4), 4, 4);
  const auto good = file("good.png", png);
  const auto text = file("text.png", Bytes{'n', 'o', 't', ' ', 'p', 'n', 'g'});
  const auto huge = dir_ / "uploads" / "huge.png";
  {
    write_all(huge, png);
    // The file still begins with a complete PNG, so its size is what gets it refused and not its
    // content.
    std::filesystem::resize_file(huge, kMaxUploadBytes + 1);  // sparse
  }
  struct Case {
    const char* name;
    std::optional<std::string> token;
    std::filesystem::path path;
    std::string message;
    bool provider = true;
  };
  const Case cases[] = {
      {"no token", std::nullopt, good, "Missing auth token"},
      {"no token provider", std::string(kToken), good, "Missing auth token", false},
      {"token with a line feed", std::string("abc\ndef"), good, "Invalid auth header"},
      {"missing file", std::string(kToken), dir_ / "uploads" / "missing.png", "Failed to create image form"},
      {"not an image", std::string(kToken), text, "Failed to read image bytes"},
      {"over 64 MiB", std::string(kToken), huge, "Failed to create image form"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both are set before context() is called, because the context takes its provider, or the lack
    // of one, when it is built.
    token_ = c.token;
    token_provider_ = c.provider;
    auto uploaded = run(upload_image(context(), c.path.string(), "t"));
    ASSERT_FALSE(uploaded);
    EXPECT_EQ(uploaded.error().inner().message, c.message);
  }
  EXPECT_EQ(service_.connections_accepted(), 0u);
  // Unlike a refused download, a refused upload does not even create the cache directory.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "assets" / "Image"));
}

TEST_F(UploadTest, BadRepliesAndDeadServicesFailWithTheRequestUrl) {
  const auto good = file("good.png", encode_png(gradient_rgba(4, 4), 4, 4));
  const std::string endpoint = url("/api/image-sources");
  // Valid JSON but without the url, which the upload needs to name the cached copy.
  service_.route("/api/image-sources", Route{.status = 200, .headers = {}, .body = R"({"id":7})"});
  auto no_url = run(upload_image(context(), good.string(), "t"));
  ASSERT_FALSE(no_url);
  EXPECT_EQ(no_url.error().inner().message, "Failed to deserialize form response");
  EXPECT_EQ(no_url.error().inner().id, endpoint);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "assets" / "Image"));
  service_.kill();
  auto dead = run(upload_image(context(), good.string(), "t"));
  ASSERT_FALSE(dead);
  EXPECT_EQ(dead.error().inner().message, "Failed to send form request");
  EXPECT_EQ(dead.error().inner().id, endpoint);
}

// A refusing status is reported as such, whatever its body holds: the body is not the reply.
TEST_F(UploadTest, ErrorStatusesAreRefusalsNotReplies) {
  const auto good = file("good.png", encode_png(gradient_rgba(4, 4), 4, 4));
  const std::string endpoint = url("/api/image-sources");
  struct Case {
    unsigned status;
    std::string body;
  };
  // The 403 body would parse as a successful reply, so a client that read the body before the
  // status would fail this case. The 302 shows that a redirect of the upload counts as a refusal.
  const Case cases[] = {
      {401, R"({"message":"Invalid token"})"},
      {403, R"({"id":7,"url":"https://cdn.test/i/pic.png"})"},
      {500, "<html>Internal Server Error</html>"},
      {302, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    service_.route("/api/image-sources", Route{.status = c.status, .headers = {}, .body = c.body});
    auto refused = run(upload_image(context(), good.string(), "t"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().inner().message, "Failed to send form request");
    EXPECT_EQ(refused.error().inner().id, endpoint);
    ASSERT_TRUE(refused.error().inner().error);
    EXPECT_EQ(refused.error().inner().error->diagnostic, "HTTP status " + std::to_string(c.status));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "assets" / "Image"));
  }
}

TEST(FormParts, MimeTypesAndEscapes) {
  // Case does not matter. A leading dot alone is not an extension, and only the last extension
  // counts, so a.tar.gz is looked up as gz.
  const std::pair<const char*, const char*> types[] = {
      {"a.png", "image/png"},   {"a.PNG", "image/png"},   {"a.jpg", "image/jpeg"}, {"a.JPEG", "image/jpeg"},
      {"a.gif", "image/gif"},   {"a.webp", "image/webp"}, {"a.bmp", "image/bmp"},  {"a", "application/octet-stream"},
      {".png", "application/octet-stream"}, {"a.xyz", "application/octet-stream"}, {"a.tar.gz", "application/octet-stream"},
  };
  for (auto [name, type] : types) EXPECT_EQ(detail::mime_type(name), type) << name;
  // Quote, backslash, carriage return and line feed each get a backslash in front; the apostrophe
  // stays as it is.
  EXPECT_EQ(detail::escape_quoted("a\"b\\c\rd\ne'f"), "a\\\"b\\\\c\\\rd\\\ne'f");
  EXPECT_TRUE(std::regex_match(detail::form_boundary(), std::regex("([0-9a-f]{16}-){3}[0-9a-f]{16}")));
}

TEST(BearerHeader, ControlCharactersAreRefusedButTabAndHighBytesPass) {
  const auto header = [](std::string token) {
    return bearer_auth_header([token]() -> Result<std::string> { return token; });
  };
  auto ok = header("a\tb\xC3\xA9");
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 1u);
  EXPECT_EQ((*ok)[0].first, "Authorization");
  EXPECT_EQ((*ok)[0].second, "Bearer a\tb\xC3\xA9");
  // The explicit length 3 keeps the zero byte in the last string, which would otherwise end at
  // "a".
  for (std::string bad : {std::string("a\nb"), std::string("a\rb"), std::string("a\x7f"), std::string("a\0b", 3)}) {
    auto refused = header(bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().inner().message, "Invalid auth header");
  }
}

// ---- removals and avatars of a change set ------------------------------------------------

Source image_source(std::string id, std::string url) {
  ImageSource s;
  s.id = std::move(id);
  s.url = std::move(url);
  return Source{s};
}

class SyncTest : public RemoteAssets {
 protected:
  // Accepts the DELETE requests with an empty body; the failure test replaces this route.
  SyncTest() { service_.route("/api/image-sources", Route{.status = 200, .headers = {}, .body = {}}); }
  std::vector<std::string> deleted_urls() {
    std::vector<std::string> bodies;
    // Checks every routed request on the way and returns the bodies in order of arrival, so it
    // fits only tests in which the service sees nothing but removals.
    for (const auto& seen : service_.routed_seen()) {
      EXPECT_EQ(seen.method, "DELETE");
      EXPECT_EQ(seen.authorization, std::string("Bearer ") + kToken);
      EXPECT_EQ(seen.content_type, "application/json");
      bodies.push_back(seen.body);
    }
    return bodies;
  }
};

TEST_F(SyncTest, RemovalKeepsWhatIsStillUsedAndDeletesRemotelyOnlyForLocalChanges) {
  const Bytes png = encode_png(gradient_rgba(4, 4), 4, 4);
  // The quote in the last URL makes JSON escaping visible in the request body.
  const std::string gone = "https://cdn.test/gone.png", kept = "https://cdn.test/kept.png",
                    uncached = "https://cdn.test/never\"fetched.png";
  write_all(cached(gone), png);
  write_all(cached(kept), png);
  ImageRemovals removals;
  // One URL appears twice and a text source is mixed in: the first must give a single request, the
  // second none.
  removals.removed_sources = {image_source("a", gone), image_source("b", kept), image_source("c", uncached),
                              image_source("d", gone), Source{TextSource{}}};
  removals.urls_in_use = {kept};
  removals.local = true;
  run(remove_images(context(), removals));
  EXPECT_FALSE(std::filesystem::exists(cached(gone)));
  EXPECT_TRUE(std::filesystem::exists(cached(kept)));
  // Each URL once, the uncached one too, the used one never.
  EXPECT_THAT(deleted_urls(), ::testing::ElementsAre(R"({"url":"https://cdn.test/gone.png"})",
                                                     R"({"url":"https://cdn.test/never\"fetched.png"})"));
}

TEST_F(SyncTest, RemovalFromTheStudioOrWithoutSessionDeletesOnlyTheFile) {
  const Bytes png = encode_png(gradient_rgba(4, 4), 4, 4);
  struct Case {
    const char* name;
    bool local;
    std::optional<std::string> token;
    bool provider = true;
  };
  const Case cases[] = {{"remote change", false, std::string(kToken)},
                        {"signed out", true, std::nullopt},
                        {"no token provider", true, std::string(kToken), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name makes each URL, and so each cached file, distinct.
    const std::string u = std::string("https://cdn.test/") + c.name + ".png";
    write_all(cached(u), png);
    token_ = c.token;
    token_provider_ = c.provider;
    ImageRemovals removals;
    removals.removed_sources = {image_source("a", u)};
    removals.local = c.local;
    run(remove_images(context(), removals));
    EXPECT_FALSE(std::filesystem::exists(cached(u)));
  }
  EXPECT_EQ(service_.connections_accepted(), 0u);
}

TEST_F(SyncTest, FailingRemoteDeleteDoesNotStopTheNextRemoval) {
  // Both failures are logged with the same text; an interval of zero stops the limiter from
  // holding back the second line.
  platform::log::ScopedLimiterInterval every_line(std::chrono::seconds(0));
  service_.route("/api/image-sources", Route{.status = 500, .headers = {}, .body = {}});
  ImageRemovals removals;
  removals.removed_sources = {image_source("a", "https://cdn.test/1.png"), image_source("b", "https://cdn.test/2.png")};
  removals.local = true;
  run(remove_images(context(), removals));
  // Two removals with three attempts each.
  EXPECT_EQ(service_.routed_seen().size(), 6u);
  // One line per removal, the handler's, with the service's answer in it.
  const std::string line = "Failed to delete the store's copy of an image: Error: Error \"Failed to send request. "
                           "Attempts: 3\", caused by \"DELETE /api/image-sources: HTTP status 500\"";
  EXPECT_EQ(log_lines_starting(line), 2u);
  // No further warnings: the single attempts do not log at this level.
  EXPECT_EQ(problem_lines(), 2u);
}

TEST_F(SyncTest, UrlsInUseCoverStaticAndDynamicSources) {
  shared_lib::studio::SourceGraph graph;
  graph.sources.emplace("a", image_source("a", "https://cdn.test/a.png"));
  graph.dynamic_sources.emplace("b", image_source("b", "https://cdn.test/b.png"));
  // Has no image URL and must add nothing to the set.
  graph.sources.emplace("t", Source{TextSource{}});
  EXPECT_EQ(image_urls_in_use(graph), (std::unordered_set<std::string>{"https://cdn.test/a.png", "https://cdn.test/b.png"}));
}

TEST_F(SyncTest, AvatarsArePreloadedAndFailuresLogged) {
  const Bytes png = encode_png(gradient_rgba(4, 4), 4, 4);
  const std::string ready = url("/avatars/ready.png");
  write_all(cached(ready), png);
  service_.route("/avatars/new.png", Route{.status = 200, .headers = {}, .body = as_text(png)});
  service_.route("/avatars/bad.png", Route{.status = 404, .headers = {}, .body = {}});
  Client with_cached{.avatar_url = ready, .id = "c1"};
  Client without{.id = "c2"};
  Client fresh{.avatar_url = url("/avatars/new.png"), .id = "c3"};
  Client failing{.avatar_url = url("/avatars/bad.png"), .id = "c4"};
  // A peer's record: its id and address are shown escaped, through the limiter (each line counted here).
  Client forged{.avatar_url = url("/avatars/bad.png"), .id = "c5\n[warn] forged"};
  platform::log::ScopedLimiterInterval every_line(std::chrono::seconds(0));
  // The failing client comes before the fresh one, so a failure must not end the loop.
  run(preload_avatars(context(), {with_cached, without, failing, fresh, forged}));
  EXPECT_EQ(log_lines_starting("Avatar preloaded for client \"c1\" - \"" + ready + "\""), 1u);
  EXPECT_EQ(log_lines_starting("Avatar preloaded for client \"c3\" - "), 1u);
  EXPECT_EQ(log_lines_starting("Failed to preload avatar for client \"c4\": Error: "), 1u);
  // The line feed in the id appears as a backslash and an n, so the text after it cannot pass for
  // a log line of its own.
  EXPECT_EQ(log_lines_starting("Failed to preload avatar for client \"c5\\n[warn] forged\": Error: "), 1u);
  EXPECT_EQ(log_lines_starting("Avatar preloaded for client \"c2\""), 0u);
  EXPECT_EQ(log_lines_starting("Failed to preload avatar for client \"c2\""), 0u);
  EXPECT_EQ(read_all(cached(url("/avatars/new.png"))), png);
  // The order shows the clients handled one after another. The cached and the avatarless client
  // send nothing, and c5 spends three attempts of its own although c4 failed on the same URL.
  EXPECT_THAT(service_.routed_requests(), ::testing::ElementsAre("/avatars/bad.png", "/avatars/bad.png",
                                                                 "/avatars/bad.png", "/avatars/new.png",
                                                                 "/avatars/bad.png", "/avatars/bad.png",
                                                                 "/avatars/bad.png"));
}

}  // namespace
}  // namespace graphics_engine::assets
