// Browser pages (size and address) and virtual backgrounds: one row per call and refusal,
// with real files for the image checks.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "media_fixture.hpp"
#include "Quorvinta/store/local_sources.hpp"
#include "platform/log/capture.hpp"

namespace Quorvinta::commands::studio::testing {
namespace {

namespace fs = std::filesystem;

struct BrowserRow {
  const char* what;
  const char* command;
  std::string body;
  Answer manager;
  Expected expected;
  std::function<void(const sl::StudioState&)> check = nullptr;
};

const sl::BrowserSource& browser_of(const sl::StudioState& doc) {
  return *doc.graph.get_source("browser")->get_if<sl::BrowserSource>();
}

TEST(BrowserCommands, SizeAndAddressReachThePageBeforeTheyAreShared) {
  const auto refused_url = generic_error(ErrorCode::InvalidType, "Browser URL not allowed", "browser");
  const auto out_of_range = generic_error(ErrorCode::InvalidType, "Browser size out of range", "browser");
  const auto sized = [](std::uint32_t w, std::uint32_t h) {
    return [w, h](const sl::StudioState& doc) {
      EXPECT_EQ(browser_of(doc).video.width, w);
      EXPECT_EQ(browser_of(doc).video.height, h);
    };
  };
  const BrowserRow rows[] = {
      {"a new size", "set_browser_size", R"({"id":"browser","width":800,"height":600})", Answer::Ok,
       {.trace = "media:SetBrowserSize@- event@R",
        .record = [](const std::string& key) { return S{S::SetVideoDimensions{"browser", key, 800, 600}}; },
        .keyed = "browser"},
       sized(800, 600)},
      {"the largest size", "set_browser_size", R"({"id":"browser","width":4096,"height":1})", Answer::Ok,
       {.trace = "media:SetBrowserSize@- event@R",
        .record = [](const std::string& key) { return S{S::SetVideoDimensions{"browser", key, 4096, 1}}; },
        .keyed = "browser"},
       sized(4096, 1)},
      {"width 0", "set_browser_size", R"({"id":"browser","width":0,"height":600})", Answer::Ok,
       {.reply = out_of_range, .unchanged = true}},
      {"height 4097", "set_browser_size", R"({"id":"browser","width":800,"height":4097})", Answer::Ok,
       {.reply = out_of_range, .unchanged = true}},
      {"a fraction", "set_browser_size", R"({"id":"browser","width":1920.5,"height":600})", Answer::Ok,
       {.refusal = "invalid args `width` for command `set_browser_size`", .unchanged = true}},
      {"an integer written as a float", "set_browser_size", R"({"id":"browser","width":1920.0,"height":600})",
       Answer::Ok, {.refusal = "invalid args `width`", .unchanged = true}},
      {"a negative height", "set_browser_size", R"({"id":"browser","width":800,"height":-1})", Answer::Ok,
       {.refusal = "invalid args `height`", .unchanged = true}},
      {"a camera has video but is no page", "set_browser_size", R"({"id":"cam","width":800,"height":600})",
       Answer::Ok,
       {.reply = graph_error(ErrorCode::InvalidType, "Source is not a BrowserSource", "cam"), .unchanged = true}},
      {"a text has no video", "set_browser_size", R"({"id":"text","width":800,"height":600})", Answer::Ok,
       {.reply = graph_error(ErrorCode::NotFound, "No source video found", "text"), .unchanged = true}},
      {"no such source", "set_browser_size", R"({"id":"nothing","width":800,"height":600})", Answer::Ok,
       {.reply = graph_error(ErrorCode::NotFound, "No source video found", "nothing"), .unchanged = true}},
      {"the page has no stream: the size stays and is shared", "set_browser_size",
       R"({"id":"browser","width":800,"height":600})", Answer::Error,
       {.reply = generic_error(ErrorCode::Error, kScriptedFailure),
        .trace = "media:SetBrowserSize@- event@R",
        .record = [](const std::string& key) { return S{S::SetVideoDimensions{"browser", key, 800, 600}}; },
        .keyed = "browser"},
       sized(800, 600)},
      {"a new address", "set_browser_url", R"({"id":"browser","url":"https://example.org/page?q=1"})", Answer::Ok,
       {.trace = "media:SetBrowserUrl@- event@R",
        .record =
            [](const std::string& key) {
              return S{S::SetBrowserUrl{"browser", key, "https://example.org/page?q=1"}};
            },
        .keyed = "browser"},
       [](const sl::StudioState& doc) { EXPECT_EQ(browser_of(doc).url, "https://example.org/page?q=1"); }},
      {"plain http", "set_browser_url", R"({"id":"browser","url":"http://127.0.0.1:8080/"})", Answer::Ok,
       {.trace = "media:SetBrowserUrl@- event@R",
        .record = [](const std::string& key) { return S{S::SetBrowserUrl{"browser", key, "http://127.0.0.1:8080/"}}; },
        .keyed = "browser"}},
      {"a local file", "set_browser_url", R"({"id":"browser","url":"file:///etc/passwd"})", Answer::Ok,
       {.reply = refused_url, .unchanged = true}},
      {"script", "set_browser_url", R"x({"id":"browser","url":"javascript:alert(1)"})x", Answer::Ok,
       {.reply = refused_url, .unchanged = true}},
      {"user information", "set_browser_url", R"({"id":"browser","url":"https://user:secret@example.org/"})",
       Answer::Ok, {.reply = refused_url, .unchanged = true}},
      {"no host", "set_browser_url", R"({"id":"browser","url":"https:///path"})", Answer::Ok,
       {.reply = refused_url, .unchanged = true}},
      {"over 8 KiB", "set_browser_url",
       R"({"id":"browser","url":"https://example.org/)" + std::string(8192, 'a') + R"("})", Answer::Ok,
       {.reply = refused_url, .unchanged = true}},
      {"a shape is no page", "set_browser_url", R"({"id":"shape","url":"https://example.org/"})", Answer::Ok,
       {.reply = graph_error(ErrorCode::InvalidType, "Source is not a browser", "shape"), .unchanged = true}},
      {"the manager's queue is closed", "set_browser_url", R"({"id":"browser","url":"https://example.org/"})",
       Answer::Drop,
       {.reply = generic_error(ErrorCode::Error, "Failed to receive notification, channel closed"),
        .trace = "media:SetBrowserUrl@- event@R",
        .record = [](const std::string& key) { return S{S::SetBrowserUrl{"browser", key, "https://example.org/"}}; },
        .keyed = "browser"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    StudioHarness h(media_options());
    h.script(Engine::Media, row.manager);
    const std::string before = document_json(h.document());
    const Reply reply = h.invoke(row.command, row.body);
    expect_outcome(h, reply, row.expected, before);
    if (row.check) row.check(h.document());
  }
}

TEST(BrowserCommands, TheManagerHearsTheSourceAndTheValue) {
  StudioHarness h(media_options());
  ASSERT_TRUE(h.invoke("set_browser_size", R"({"id":"browser","width":640,"height":360})").ok);
  ASSERT_TRUE(h.invoke("set_browser_url", R"({"id":"browser","url":"https://example.org/x"})").ok);
  auto sizes = h.media_messages<mse::SetBrowserSize>();
  auto urls = h.media_messages<mse::SetBrowserUrl>();
  ASSERT_EQ(sizes.size(), 1u);
  ASSERT_EQ(urls.size(), 1u);
  EXPECT_EQ(sizes[0]->source_id, "browser");
  EXPECT_EQ(sizes[0]->width, 640u);
  EXPECT_EQ(sizes[0]->height, 360u);
  EXPECT_EQ(urls[0]->url, "https://example.org/x");
}

// The address the user sets is kept as this client's choice by the time the page hears of it:
// only a page at such an address may reach this machine's network. A refused one is not kept.
TEST(BrowserCommands, TheAddressSetIsKeptHere) {
  StudioHarness h(media_options());
  auto& settings = *h.context()->settings_store;
  EXPECT_FALSE(h.invoke("set_browser_url", R"({"id":"browser","url":"file:///etc/passwd"})").ok);
  EXPECT_EQ(Quorvinta::store::local_page_url(settings, "browser"), std::nullopt);
  for (const char* url : {"http://127.0.0.1:8080/", "https://example.org/second"}) {
    ASSERT_TRUE(h.invoke("set_browser_url", std::string(R"({"id":"browser","url":")") + url + R"("})").ok);
    EXPECT_EQ(Quorvinta::store::local_page_url(settings, "browser"), url);
  }
}

// A refused address is logged without its user information, query or fragment; an accepted
// one's query is never logged at all.
TEST(BrowserCommands, AddressesAreLoggedWithoutWhatTheyCarry) {
  platform::log::ScopedFilter debug("debug");
  platform::log::ScopedCapture capture;
  StudioHarness h(media_options());
  EXPECT_FALSE(h.invoke("set_browser_url", R"({"id":"browser","url":"https://user:hunter2@example.org/p?token=t0k3n#frag-x"})").ok);
  EXPECT_FALSE(h.invoke("set_browser_url", R"({"id":"browser","url":"ftp://example.org/f?q=query-x"})").ok);
  EXPECT_TRUE(h.invoke("set_browser_url", R"({"id":"browser","url":"https://example.org/ok?q=query-y"})").ok);
  h.wait_records(1);
  bool refusal_logged = false;
  for (const auto& record : capture.records()) {
    for (const char* secret : {"hunter2", "t0k3n", "frag-x", "query-x", "query-y"})
      EXPECT_EQ(record.message.find(secret), std::string::npos) << record.target << ": " << record.message;
    refusal_logged |= record.message.find("Refused browser URL https://example.org/p") != std::string::npos;
  }
  EXPECT_TRUE(refusal_logged);
}

// Files for the image checks: a picked file outside the resources, the resources with an image,
// a directory, a link leading out, and a file just over the limit.
class ImageFiles {
 public:
  ImageFiles() {
    char pattern[] = "/tmp/quorvinta-vb-XXXXXX";
    root_ = mkdtemp(pattern);
    fs::create_directories(resources() / "backgrounds");
    write(picked(), "png");
    write(resources() / "backgrounds" / "beach.png", "png");
    write(root_ / "outside.png", "png");
    fs::create_directory(root_ / "folder");
    fs::create_symlink(root_ / "outside.png", resources() / "backgrounds" / "link.png");
    const int fd = ::open((root_ / "huge.png").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    huge_ok_ = fd >= 0 && ::ftruncate(fd, (std::int64_t{64} << 20) + 1) == 0;
    if (fd >= 0) ::close(fd);
  }
  ~ImageFiles() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  fs::path root() const { return root_; }
  fs::path resources() const { return root_ / "share"; }
  fs::path picked() const { return root_ / "picked.png"; }
  bool huge_ok() const { return huge_ok_; }

 private:
  static void write(const fs::path& path, const char* text) { std::ofstream(path) << text; }
  fs::path root_;
  bool huge_ok_ = false;
};

std::string image_body(const std::string& source, const fs::path& path) {
  return R"({"sourceId":")" + source + R"(","virtualBackgroundData":{"type":"Image","path":")" + path.string() +
         R"(","backdrop":"GreenScreen","sensitivity":40}})";
}

TEST(VirtualBackground, StoredSharedAndAnnouncedBeforeTheCompositorLoadsAnImage) {
  ImageFiles files;
  ASSERT_TRUE(files.huge_ok());
  const fs::path beach = files.resources() / "backgrounds" / "beach.png";
  const auto image = [](const fs::path& path) {
    return sl::VirtualBackgroundData{sl::source::virtual_background::Image{path.string(), sl::Backdrop::GreenScreen, 40}};
  };
  const auto record = [](std::string source, std::optional<sl::VirtualBackgroundData> data) {
    return [source, data](const std::string& key) { return S{S::SetVirtualBackground{key, source, data}}; };
  };
  const auto not_allowed = [](const char* source) {
    return generic_error(ErrorCode::InvalidType, "Virtual background image not allowed", source);
  };
  const auto camera_background = [](std::optional<sl::VirtualBackgroundData> data) {
    return [data](const sl::StudioState& doc) {
      EXPECT_EQ(doc.graph.get_source("cam")->get_if<sl::DevicesSource>()->virtual_background, data);
    };
  };
  const sl::VirtualBackgroundData blur = sl::source::virtual_background::Blur{};
  const BrowserRow rows[] = {
      {"blur", "set_virtual_background", R"({"sourceId":"cam","virtualBackgroundData":{"type":"Blur"}})", Answer::Ok,
       {.trace = "event@R", .record = record("cam", blur), .keyed = "cam"}, camera_background(blur)},
      {"none clears it", "set_virtual_background", R"({"sourceId":"cam","virtualBackgroundData":null})", Answer::Ok,
       {.trace = "event@R", .record = record("cam", std::nullopt), .keyed = "cam"}, camera_background(std::nullopt)},
      {"absent clears it", "set_virtual_background", R"({"sourceId":"cam"})", Answer::Ok,
       {.trace = "event@R", .record = record("cam", std::nullopt), .keyed = "cam"}, camera_background(std::nullopt)},
      {"an image the user picked", "set_virtual_background", image_body("cam", files.picked()), Answer::Ok,
       {.trace = "event@R compositor:SetVirtualBackground@-", .record = record("cam", image(files.picked())),
        .keyed = "cam"},
       camera_background(image(files.picked()))},
      {"an image of the program's own", "set_virtual_background", image_body("cam", beach), Answer::Ok,
       {.trace = "event@R compositor:SetVirtualBackground@-", .record = record("cam", image(beach)), .keyed = "cam"}},
      {"a page only takes the key", "set_virtual_background", image_body("browser", beach), Answer::Ok,
       {.trace = "event@R compositor:SetVirtualBackground@-", .record = record("browser", image(beach)),
        .keyed = "browser"},
       [](const sl::StudioState& doc) { EXPECT_FALSE(browser_of(doc).virtual_background); }},
      {"the compositor fails after the edit went out", "set_virtual_background", image_body("cam", beach),
       Answer::Error,
       {.reply = generic_error(ErrorCode::Error, kScriptedFailure),
        .trace = "event@R compositor:SetVirtualBackground@-",
        .record = record("cam", image(beach)),
        .keyed = "cam"}},
      {"a file nobody picked", "set_virtual_background", image_body("cam", files.root() / "outside.png"), Answer::Ok,
       {.reply = not_allowed("cam"), .unchanged = true}},
      {"a way out of the resources", "set_virtual_background",
       image_body("cam", files.resources() / "backgrounds" / ".." / ".." / "outside.png"), Answer::Ok,
       {.reply = not_allowed("cam"), .unchanged = true}},
      {"a link out of the resources", "set_virtual_background",
       image_body("cam", files.resources() / "backgrounds" / "link.png"), Answer::Ok,
       {.reply = not_allowed("cam"), .unchanged = true}},
      {"a relative path", "set_virtual_background", image_body("cam", "backgrounds/beach.png"), Answer::Ok,
       {.reply = not_allowed("cam"), .unchanged = true}},
      {"a picked directory", "set_virtual_background", image_body("cam", files.root() / "folder"), Answer::Ok,
       {.reply = generic_error(ErrorCode::InvalidType, "Virtual background image is not a regular file", "cam"),
        .unchanged = true}},
      {"a picked file over 64 MiB", "set_virtual_background", image_body("cam", files.root() / "huge.png"),
       Answer::Ok,
       {.reply = generic_error(ErrorCode::InvalidType, "Virtual background image is too large", "cam"),
        .unchanged = true}},
      {"no such source", "set_virtual_background", R"({"sourceId":"nothing","virtualBackgroundData":{"type":"Blur"}})",
       Answer::Ok, {.reply = graph_error(ErrorCode::NotFound, "No source found", "nothing"), .unchanged = true}},
      {"a malformed value", "set_virtual_background", R"({"sourceId":"cam","virtualBackgroundData":{"type":"Tint"}})",
       Answer::Ok, {.refusal = "invalid args `virtualBackgroundData`", .unchanged = true}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    StudioHarness h(media_options());
    h.context()->resource_dir = files.resources();
    for (const char* name : {"picked.png", "folder", "huge.png"}) h.shell().record_pick((files.root() / name).string());
    h.script(Engine::Compositor, row.manager);
    const std::string before = document_json(h.document());
    const Reply reply = h.invoke(row.command, row.body);
    expect_outcome(h, reply, row.expected, before);
    if (row.check) row.check(h.document());
  }
}

TEST(VirtualBackground, TheCompositorHearsTheSourceAndThePath) {
  ImageFiles files;
  StudioHarness h(media_options());
  h.shell().record_pick(files.picked().string());
  ASSERT_TRUE(h.invoke("set_virtual_background", image_body("cam", files.picked())).ok);
  auto loads = h.compositor_messages<graphics_engine::message::SetVirtualBackground>();
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0]->source_id, "cam");
  EXPECT_EQ(loads[0]->image_path, files.picked().string());
}

}  // namespace
}  // namespace Quorvinta::commands::studio::testing
