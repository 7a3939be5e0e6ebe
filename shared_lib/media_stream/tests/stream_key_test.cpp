/*
 * Checks how studio sources turn into channel names and which of them count as local. The first
 * two tests hand sources and a remote flag to media_stream_key, compare the channel names or the
 * error that comes back, and try is_remote_source against the client id "me". The later tests
 * cover which browser pages reach this machine and where the lower-thirds page lies relative to
 * the program. Each test builds its own sources, so none depends on another having run.
 */
#include <gtest/gtest.h>

#include "shared_lib/media_stream/stream_key.hpp"

namespace shared_lib::media_stream::state {
namespace {

namespace src = studio::source;

// Fills both tracks, so one source yields an audio and a video key. With "c1" and "s5" the local
// audio name is c1::audio::devices::Mic and the remote one webrtc_subscriber::audio::c1::s5: the
// stream id shows up only when remote, the device name only when local.
src::Source devices(std::string client, std::string stream_id) {
  src::DevicesSource d;
  d.id = "d1";
  d.client_id = std::move(client);
  d.stream_id = std::move(stream_id);
  d.audio = src::AudioSourceData::make("Mic");
  d.video = src::VideoSourceData{"Cam", 1280, 720, 30};
  return src::Source{std::move(d)};
}

TEST(StreamKey, DerivationTable) {
  struct Case {
    std::string name;
    src::Source source;
    bool remote;
    std::string audio;  // channel names; empty: no track
    std::string video;
  };
  src::FileSource file;
  file.id = "f1";
  file.client_id = "c1";
  file.stream_id = "s7";
  file.audio = src::AudioSourceData::make("a");
  // No stream id is set: the expected local name is built from the client id, the kind and the
  // device name alone.
  src::ScreenSource window;
  window.client_id = "c1";
  window.capture_type = src::capture_type::Window{};
  window.video.device_name = "Editor";
  src::BrowserSource page;
  page.client_id = "c2";
  page.stream_id = "s3";
  page.video.device_name = "page";
  const std::vector<Case> cases = {
      {"local devices", devices("c1", "s5"), false, "c1::audio::devices::Mic", "c1::video::devices::Cam"},
      {"remote devices", devices("c1", "s5"), true, "webrtc_subscriber::audio::c1::s5",
       "webrtc_subscriber::video::c1::s5"},
      {"file names carry the source id", src::Source{file}, false, "c1::audio::file::f1::a", ""},
      {"remote file", src::Source{file}, true, "webrtc_subscriber::audio::c1::s7", ""},
      {"windows get Screen keys by device name", src::Source{window}, false, "", "c1::video::screen::Editor"},
      {"remote browser keeps Browser keys with the stream id", src::Source{page}, true, "",
       "c2::video::browser::page::s3"},
  };
  for (const auto& c : cases) {
    auto key = media_stream_key(c.source, c.remote);
    // A row without a key ends the whole test, because the next lines dereference key.
    ASSERT_TRUE(key) << c.name;
    // A missing track compares as an empty string, so a row with an empty expectation also fails
    // if an unexpected track appears.
    EXPECT_EQ(key->audio_track ? key->audio_track->to_channel_name() : "", c.audio) << c.name;
    EXPECT_EQ(key->video_track ? key->video_track->to_channel_name() : "", c.video) << c.name;
  }
}

TEST(StreamKey, RefusalsAndRemoteTest) {
  auto text = media_stream_key(src::Source{src::TextSource{}}, false);
  ASSERT_FALSE(text);
  EXPECT_NE(text.error().inner().message.find("does not have a client ID"), std::string::npos);
  src::ScreenSource odd;
  odd.capture_type = src::capture_type::Unknown{"xyz"};
  auto unknown = media_stream_key(src::Source{odd}, false);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().inner().message, "Unsupported screen capture type for MediaStreamSourceType: xyz");
  // The same source that was just refused as local gets a key as remote, so the capture type
  // matters only for local keys.
  EXPECT_TRUE(media_stream_key(src::Source{odd}, true));

  EXPECT_FALSE(is_remote_source(lower_third_source(), "me"));
  auto changed = lower_third_source();
  // Only the address changes, and that alone makes the page remote. The pointer is used unchecked,
  // so lower_third_source() must hold a BrowserSource.
  changed.get_if<src::BrowserSource>()->url = "https://example.invalid/";
  EXPECT_TRUE(is_remote_source(changed, "me"));
  EXPECT_FALSE(is_remote_source(devices("me", ""), "me"));
  EXPECT_TRUE(is_remote_source(devices("other", ""), "me"));
  EXPECT_FALSE(is_remote_source(src::Source{src::TextSource{}}, "me"));
}

// A page reaches this machine's network only at the address set here for its source, whatever
// client id it claims; the lower-thirds page always does.
TEST(StreamKey, APageReachesThisMachineOnlyAtTheAddressSetHere) {
  auto page = [](std::string client, std::string url) {
    src::BrowserSource b;
    b.id = "p1";
    b.client_id = std::move(client);
    // Copied rather than moved, since the video data below needs the same string.
    b.url = url;
    b.video = src::VideoSourceData{url, 1280, 720, 0};
    return src::Source{std::move(b)};
  };
  struct Case {
    const char* name;
    src::Source source;
    std::optional<std::string> set_here;
    bool reaches;
  };
  const std::string canary = "http://127.0.0.1:8080/";
  const Case cases[] = {
      {"this client's page at the address set here", page("me", canary), canary, true},
      {"a page claiming this client, nothing set here", page("me", "http://192.168.1.1/"), std::nullopt, false},
      {"this client's page moved elsewhere", page("me", "http://192.168.1.1/"), canary, false},
      {"another client's page at an address set here", page("other", canary), canary, true},
      {"an empty address", page("me", ""), std::string(), false},
      {"the lower-thirds page", lower_third_source(), std::nullopt, true},
      {"not a page", devices("me", ""), canary, false},
  };
  // Rows vary client and address separately: "other" at the set address reaches, "me" at a
  // different one does not. Two empty strings are equal and still give false.
  for (const auto& c : cases) EXPECT_EQ(page_reaches_this_machine(c.source, c.set_here), c.reaches) << c.name;
}

TEST(StreamKey, LowerThirdPageBesideTheProgram) {
  // From Contents/MacOS the assets are looked up in the sibling Resources folder; from any other
  // folder, as in the second case, directly beside the program.
  EXPECT_EQ(lower_third_page_path("/opt/q/Contents/MacOS/Quorvinta"),
            "/opt/q/Contents/Resources/browsersource-assets/lower-thirds.html");
  EXPECT_EQ(lower_third_page_path("/nowhere/bin/Quorvinta"), "/nowhere/bin/browsersource-assets/lower-thirds.html");
}

}  // namespace
}  // namespace shared_lib::media_stream::state
