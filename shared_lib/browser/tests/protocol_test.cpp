// The page host's channel and page rules: frames, field readers, URL admission, clamps.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "shared_lib/browser/protocol.hpp"

namespace shared_lib::browser::protocol {
namespace {

namespace json = platform::json;

// Feeds the same two frames split in two at each byte position, so the split falls inside a length
// header, inside a body and between frames. The reader has to keep an incomplete frame from one
// feed to the next.
TEST(Protocol, FramesRoundTripAcrossArbitraryCuts) {
  auto hello = message("hello");
  hello["version"] = kVersion;
  hello["runtimeDir"] = json::Value("/run/x");
  auto ping = message("ping");
  ping["seq"] = 7u;
  const std::string stream = encode(hello) + encode(ping);
  // The bound is inclusive: at 0 and at the full size one of the two parts is empty, and an empty
  // feed must change nothing.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    FrameReader reader;
    std::vector<json::Value> got;
    // The reader is drained after each part, since a part may complete no frame, one or both.
    for (std::string part : {stream.substr(0, cut), stream.substr(cut)}) {
      reader.feed(part.data(), part.size());
      json::Value m;
      std::string error;
      while (reader.next(m, error) == FrameReader::Status::Message) got.push_back(m);
    }
    // Fatal on a mismatch, because the lines below index both messages.
    ASSERT_EQ(got.size(), 2u) << "cut at " << cut;
    EXPECT_EQ(type_of(got[0]), "hello");
    EXPECT_EQ(string_field(got[0], "runtimeDir"), "/run/x");
    EXPECT_EQ(u32_field(got[1], "seq"), 7u);
  }
}

TEST(Protocol, OversizedMalformedAndUntypedFramesBreakTheChannel) {
  struct Case {
    std::string bytes;
    const char* why;
  };
  // Builds a frame as the channel carries it: a four-byte length, high byte first, then the text.
  // "[1,2]" has 5 bytes and so gets the header 00 00 00 05.
  auto framed = [](std::string text) {
    const auto n = static_cast<std::uint32_t>(text.size());
    std::string f{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
    return f + text;
  };
  // The first entry passes its length of 4 explicitly, as a string built from the literal alone
  // would stop at the leading zero byte. Its header reads 0x00200001, or 2097153, and no body
  // follows it.
  const Case cases[] = {
      {std::string("\x00\x20\x00\x01", 4), "one byte over 2 MiB, refused from the header alone"},
      {framed("{\"type\":"), "truncated JSON"},
      {framed("[1,2]"), "not an object"},
      {framed("{\"page\":1}"), "no type"},
      {framed("{\"type\":5}"), "type not a string"},
  };
  for (const auto& c : cases) {
    // Each case has its own reader, so a channel broken by one case cannot decide the next.
    FrameReader reader;
    reader.feed(c.bytes.data(), c.bytes.size());
    json::Value m;
    std::string error;
    EXPECT_EQ(reader.next(m, error), FrameReader::Status::Broken) << c.why;
    EXPECT_FALSE(error.empty()) << c.why;
  }
}

TEST(Protocol, FieldReadersRefuseWrongKindsAndRanges) {
  // The page is 2^32, one more than 32 unsigned bits hold; a reader that truncated it would return
  // 0 instead of nothing.
  auto m = json::Value::parse(R"({"type":"open","page":4294967296,"width":-1,"height":12,"url":5,"audio":"yes"})");
  ASSERT_TRUE(m);
  EXPECT_FALSE(u32_field(*m, "page"));
  EXPECT_FALSE(u32_field(*m, "width"));
  EXPECT_EQ(u32_field(*m, "height"), 12u);
  EXPECT_FALSE(string_field(*m, "url"));
  EXPECT_FALSE(bool_field(*m, "audio"));
  EXPECT_FALSE(u32_field(*m, "missing"));
}

TEST(Protocol, ViewPageAndRateClamps) {
  struct Case {
    std::uint32_t in, view, page;
  };
  // Both axes have a floor of 1, so 0 becomes 1. The ceilings differ: 9999 for a view and 4096 for
  // a page, so 4097 stays as it is for the view and drops to 4096 for the page.
  const Case cases[] = {{0, 1, 1},          {1, 1, 1},          {4096, 4096, 4096}, {4097, 4097, 4096},
                        {9998, 9998, 4096}, {9999, 9999, 4096}, {12000, 9999, 4096}};
  for (const auto& c : cases) {
    EXPECT_EQ(clamp_view_axis(c.in), c.view) << c.in;
    EXPECT_EQ(clamp_page_axis(c.in), c.page) << c.in;
  }
  // 60 is a floor for the rate: 0 and 30 are raised to it, while 61 and 144 pass unchanged.
  EXPECT_EQ(render_rate(0), 60u);
  EXPECT_EQ(render_rate(30), 60u);
  EXPECT_EQ(render_rate(60), 60u);
  EXPECT_EQ(render_rate(61), 61u);
  EXPECT_EQ(render_rate(144), 144u);
}

TEST(Protocol, SocketPathsAreDerivedFromThePageNumber) {
  EXPECT_EQ(video_socket("/run/q", 3), "/run/q/p3.video");
  EXPECT_EQ(audio_socket("/run/q", 63), "/run/q/p63.audio");
  EXPECT_EQ(assets_dir("/usr"), "/usr/share/quorvinta/browsersource-assets/");
}

TEST(Protocol, OnlyWebAndAssetFileUrlsAreAllowed) {
  namespace fs = std::filesystem;
  // The process id keeps test processes running at the same time out of each other's directories.
  const fs::path root = fs::temp_directory_path() / ("qv-assets-" + std::to_string(::getpid()));
  fs::create_directories(root / "assets" / "sub");
  std::ofstream(root / "assets" / "sub" / "page.html") << "<html></html>";
  std::ofstream(root / "secret.html") << "secret";
  // The link's own path lies under the assets directory but its target does not, so comparing path
  // text alone would admit it.
  fs::create_symlink(root / "secret.html", root / "assets" / "link.html");
  const std::string assets = (root / "assets").string() + "/";
  const std::string base = "file://" + (root / "assets").string();
  struct Case {
    std::string url;
    bool allowed;
  };
  // File URLs are judged on the file they lead to: "%2e" is decoded to a dot and finds the page,
  // while ".." steps that leave the directory are refused. The last entry adds kMaxUrl characters
  // to a 19-character prefix, so it exceeds the limit whatever its value.
  const Case cases[] = {
      {"http://127.0.0.1:8080/page", true},
      {"HTTPS://example.org", true},
      {"https://user@example.org/x?token=1", true},
      {"http://", false},
      {"http://:80/", false},
      {base + "/sub/page.html", true},
      {"file://localhost" + (root / "assets").string() + "/sub/page.html", true},
      {base + "/sub/page%2ehtml", true},
      {base + "/sub/../../secret.html", false},
      {base + "/link.html", false},
      {base + "/missing.html", false},
      {base + "/sub/page.html%00", false},
      {"file://" + (root / "secret.html").string(), false},
      {"file://otherhost" + (root / "assets").string() + "/sub/page.html", false},
      {"data:text/html,<b>x</b>", false},
      {"javascript:alert(1)", false},
      {"about:blank", false},
      {"ftp://example.org/", false},
      {"http://example.org/a b", false},
      {"", false},
      {"http://example.org/" + std::string(kMaxUrl, 'a'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_allowed_url(c.url, assets), c.allowed) << c.url;
  // With no assets directory given, even the file accepted above is refused.
  EXPECT_FALSE(is_allowed_url(base + "/sub/page.html", ""));
  // Reached even when a URL check fails, since EXPECT failures do not end the test.
  fs::remove_all(root);
}

}  // namespace
}  // namespace shared_lib::browser::protocol
