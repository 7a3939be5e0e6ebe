// The studio synchronisation: what a change builds, updates in place, rebuilds and refuses.
// Screen captures come from a stand-in builder handed in as the program hands in its own.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <tuple>

#include "fake_devices.hpp"
#include "manager_support.hpp"
#include "platform/log/capture.hpp"

namespace shared_lib::media_stream {
namespace {

using namespace testing;

std::atomic<int> screen_builds{0};
std::atomic<int> injections{0};

// The lower-thirds page as the synchronisation hands it the overlay: only counted.
boost::asio::awaitable<Result<void>> count_injection(std::shared_ptr<const void>, MediaStreamManagerState&) {
  ++injections;
  co_return Result<void>{};
}

// A display capture stand-in: a live test picture under the source's derived video key.
boost::asio::awaitable<Result<std::vector<MediaStream>>> build_test_screen(MediaStreamBuildRequest& request,
                                                                           MediaStreamManagerState& state) {
  ++screen_builds;
  auto key = state::media_stream_key(request.source, false);
  if (!key) co_return std::move(key).error();
  std::vector<MediaStream> out;
  if (!request.video_data || !key->video_track) co_return out;
  GstElement* picture = gst_parse_launch("videotestsrc is-live=true", nullptr);
  media_types::VideoSettings settings{media_types::VideoCodec::Raw, 320, 240, 30, 8000, media_types::PixelFormat::Bgra, {}};
  auto made = gst::video::bridge::create_convert_pipeline(key->video_track->to_channel_name(),
                                                          events::internal_events::source_resized_events(state.emitter),
                                                          gst::ElementRef::share(picture), settings,
                                                          gst::video::settings::TextureSourceBehavior::Static);
  if (!made) co_return std::move(made).error();
  auto source = std::make_shared<gst::video::bridge::GstTextureSource>(std::move(*made));
  auto starting = source->activate();
  auto started = co_await std::move(starting);
  if (!started) co_return std::move(started).error();
  MediaStream stream;
  stream.key = MediaStreamKey{std::nullopt, key->video_track};
  stream.source_type = MediaStreamSourceType::Screen;
  stream.video_track = VideoTrack{*key->video_track, settings, std::move(source)};
  out.push_back(std::move(stream));
  co_return out;
}

studio::Source screen_source(const std::string& id, studio::CaptureType type, std::string capture_id) {
  studio::ScreenSource screen;
  screen.id = id;
  screen.key = id;
  screen.name = "Screen " + id;
  screen.client_id = "client";
  screen.stream_id = "stream-" + id;
  screen.capture_id = std::move(capture_id);
  screen.capture_type = std::move(type);
  screen.video = studio::VideoSourceData{"Display " + id, 320, 240, 30, false, std::nullopt};
  return studio::Source{screen};
}

std::filesystem::path clip() { return gst::testing::make_mp4("sync-clip.mp4", 1); }

studio::Source file_source(const std::string& id, const std::string& location) {
  studio::FileSource file;
  file.id = id;
  file.key = id;
  file.name = id;
  file.client_id = "client";
  file.stream_id = "stream-" + id;
  file.video = studio::VideoSourceData{location, 320, 240, 30, false, std::nullopt};
  return studio::Source{file};
}

struct Sync : ManagerFixture {
  void SetUp() override {
    ManagerFixture::SetUp();
    set_fake_devices({fake_camera("Test Camera", "/dev/video7"), fake_microphone("Test Mic", "test-mic")});
    MediaStreamManagerOptions options;
    options.screen_builder = &build_test_screen;
    options.inject_browser_state = &count_injection;
    start(std::move(options));
    screen_builds = 0;
  }
  // The "deviceRemoved" reports of one source with an error on it (or, asked, without one).
  std::size_t failure_reports(const std::string& id, bool error = true) {
    std::size_t n = 0;
    const std::string mark = error ? "\"error\":\"deviceRemovedError\"" : "\"error\":null";
    for (const auto& body : ui.with("internal-media-stream-events", "\"sourceIds\":[\"" + id + "\"]")) {
      n += body.find(mark) != std::string::npos;
    }
    return n;
  }
  // The reports of one source whose device is of that type.
  std::size_t reports_typed(const std::string& id, const std::string& type) {
    std::size_t n = 0;
    for (const auto& body : ui.with("internal-media-stream-events", "\"sourceIds\":[\"" + id + "\"]")) {
      n += body.find("\"type\":\"" + type + "\"") != std::string::npos;
    }
    return n;
  }
  // The identity of the source's video track (its texture source), or null.
  const void* video_identity(const studio::Source& source) {
    return with_state([&](MediaStreamManagerState& s) -> const void* {
      const VideoTrack* track = state::video_track_of_source(s, source);
      return track ? track->source.get() : nullptr;
    });
  }
};

TEST_F(Sync, AChangedSourceWithItsTracksIsUpdatedInPlace) {
  // A camera source; then its microphone is added: only the microphone is built.
  studio::DevicesSource devices;
  devices.id = "d";
  devices.key = "d";
  devices.name = "Cam";
  devices.client_id = "client";
  devices.stream_id = "stream-d";
  devices.video = studio::VideoSourceData{"Test Camera", 640, 480, 30, false, std::nullopt};
  studio::Source source{devices};
  ASSERT_TRUE(sync(studio_of({source})));
  const void* camera = video_identity(source);
  ASSERT_NE(camera, nullptr);
  source.get_if<studio::DevicesSource>()->audio = studio::AudioSourceData::make("Test Mic");
  ASSERT_TRUE(sync(studio_of({source})));
  EXPECT_EQ(video_identity(source), camera) << "the camera is not rebuilt";
  EXPECT_EQ(stream_count(), 2u);

  // The microphone's volume change reaches its bridge; the file's stream stays.
  auto file = file_source("f", clip().string());
  file.get_if<studio::FileSource>()->audio.reset();
  ASSERT_TRUE(sync(studio_of({source, file})));
  const void* picture = video_identity(file);
  ASSERT_NE(picture, nullptr);
  source.get_if<studio::DevicesSource>()->audio->volume = 0.25;
  ASSERT_TRUE(sync(studio_of({source, file})));
  auto volume = with_state([&](MediaStreamManagerState& s) {
    const AudioTrack* track = state::audio_track_of_source(s, source);
    return track ? track->bridge->volume().value_or(-1) : -1.f;
  });
  EXPECT_FLOAT_EQ(volume, 0.25f);
  EXPECT_EQ(video_identity(file), picture);
  EXPECT_EQ(stream_count(), 3u);
}

TEST_F(Sync, AChangedScreenIsRebuiltAndBadCapturesAreRefused) {
  const std::string filter = platform::log::filter();
  platform::log::set_filter(filter + ",shared_lib::media_stream::manager::state=debug");
  platform::log::ScopedCapture capture;
  auto screen = screen_source("s", studio::source::capture_type::Display{}, "0");
  ASSERT_TRUE(sync(studio_of({screen})));
  EXPECT_EQ(screen_builds, 1);
  const void* first = video_identity(screen);
  ASSERT_NE(first, nullptr);

  // Only the name changes: torn down and built again.
  screen.get_if<studio::ScreenSource>()->name = "Renamed";
  ASSERT_TRUE(sync(studio_of({screen})));
  EXPECT_EQ(screen_builds, 2);
  EXPECT_NE(video_identity(screen), nullptr);
  EXPECT_NE(video_identity(screen), first);
  EXPECT_EQ(stream_count(), 1u);
  int lines = 0;
  for (const auto& r : capture.records()) {
    lines += r.message == "Seamless updates not supported on Windows, rebuilding screen capture";
    lines += r.message == "Screen capture properties changed for source s, triggering rebuild";
  }
  EXPECT_EQ(lines, 2);
  platform::log::set_filter(filter);

  struct Case {
    std::string name;
    studio::Source source;
    std::string message, id;
  };
  const std::vector<Case> cases = {
      {"display without capture id", screen_source("s", studio::source::capture_type::Display{}, ""),
       "Capture ID is required for display capture", "display"},
      {"app capture", screen_source("s", studio::source::capture_type::App{}, "1"), "Unsupported screen capture type",
       "app"},
  };
  for (const auto& c : cases) {
    auto refused = sync(studio_of({c.source}));
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().inner().message, c.message) << c.name;
    EXPECT_EQ(refused.error().inner().id, std::optional<std::string>(c.id)) << c.name;
    EXPECT_EQ(stream_count(), 0u) << c.name << ": the old capture went first";
  }
  EXPECT_EQ(screen_builds, 2);
}

// A source the media layer cannot build fails only itself: the others are built and removed as
// the studio changes, the overlay still follows, the page hears of the failure once, and the
// studio counts as synchronised, so the source is tried again only when it changes.
TEST_F(Sync, ASourceThatCannotBeBuiltHoldsUpNoOther) {
  studio::BrowserSource page;
  page.id = "page";
  page.key = "page";
  page.name = "Page";
  page.client_id = "peer";
  page.stream_id = "stream-page";
  page.url = "ftp://x";
  page.video = studio::VideoSourceData{"page", 320, 240, 30, false, std::nullopt};
  auto app = screen_source("app", studio::source::capture_type::App{}, "1");
  app.get_if<studio::ScreenSource>()->client_id = "peer";
  struct Case {
    const char* name;
    studio::Source failing;
    std::optional<studio::Source> mended;  // the source as it builds again
  };
  const Case cases[] = {
      {"a peer's page at a refused address", studio::Source{page}, std::nullopt},
      {"a peer's screen of capture type app", app, std::nullopt},
      {"a file moved away", file_source("moved", "/nonexistent/moved-away.mp4"), file_source("moved", clip().string())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = c.failing.id();
    auto good = file_source("good", clip().string());
    const int injected = injections;
    EXPECT_FALSE(sync(studio_of({c.failing, good})));
    EXPECT_NE(video_identity(good), nullptr) << "the file's stream exists";
    EXPECT_EQ(injections, injected + 1) << "the overlay followed";
    EXPECT_EQ(failure_reports(id), 1u);
    // Typed as what failed, not as a removed microphone.
    EXPECT_EQ(reports_typed(id, "audioSource"), 0u);
    EXPECT_EQ(reports_typed(id, c.failing.is<studio::ScreenSource>() ? "displaySource" : "unknown"), 1u);

    // A later change is not held up by the failed source, nor tries it again.
    auto other = file_source("other", clip().string());
    ASSERT_TRUE(sync(studio_of({c.failing, good, other})));
    EXPECT_NE(video_identity(other), nullptr);
    ASSERT_TRUE(sync(studio_of({c.failing, other})));
    EXPECT_EQ(video_identity(good), nullptr) << "the removed file's stream went";
    EXPECT_EQ(stream_count(), 1u);
    EXPECT_EQ(injections, injected + 3);

    // Changed, it is tried again; the page already knows.
    studio::Source renamed = c.failing;
    renamed.set_name("Renamed");
    EXPECT_FALSE(sync(studio_of({renamed, other})));
    EXPECT_EQ(failure_reports(id), 1u);
    EXPECT_EQ(failure_reports(id, false), 0u);
    if (c.mended) {
      // Built again: the page hears that the source has its media back.
      ASSERT_TRUE(sync(studio_of({*c.mended, other})));
      EXPECT_NE(video_identity(*c.mended), nullptr);
      EXPECT_EQ(failure_reports(id, false), 1u);
    }
    ASSERT_TRUE(sync(studio_of({})));
    EXPECT_EQ(stream_count(), 0u);
  }
}

// With the program's local record: a camera, microphone or screen is captured only for a source
// the user added here, and only while it captures what the user picked for it. Records claiming
// this client's id without that (a source a peer added, a source of the user's that a peer
// pointed at other devices or another screen) are left as they are: no stream, no device opened,
// no screen built, and nothing reported, also once they change. A pick made here for it (a
// switch) opens what it names.
struct SyncWithLocalRecord : Sync {
  void SetUp() override {
    ManagerFixture::SetUp();
    set_fake_devices({fake_camera("Test Camera", "/dev/video7"), fake_microphone("Test Mic", "test-mic"),
                      fake_camera("Other Camera", "/dev/video8"), fake_microphone("Other Mic", "other-mic")});
    MediaStreamManagerOptions options;
    options.screen_builder = &build_test_screen;
    options.inject_browser_state = &count_injection;
    options.local.capture = [this](const studio::Source& source) {
      std::lock_guard lock(picks_mutex);
      auto pick = picks.find(source.id());
      return pick != picks.end() && same_pick(pick->second, source);
    };
    start(std::move(options));
    screen_builds = 0;
  }
  void pick(const studio::Source& source) {
    std::lock_guard lock(picks_mutex);
    picks.insert_or_assign(source.id(), source);
  }
  // The program's record compares these (its capture descriptions): the devices, or the screen's
  // target, kind and sound.
  static bool same_pick(const studio::Source& picked, const studio::Source& now) {
    auto name = [](const auto* data) { return data ? std::optional<std::string>(data->device_name) : std::nullopt; };
    if (picked.value.index() != now.value.index() || name(picked.audio()) != name(now.audio())) return false;
    if (const auto* screen = picked.get_if<studio::ScreenSource>()) {
      const auto* other = now.get_if<studio::ScreenSource>();
      return screen->capture_id == other->capture_id && screen->capture_type == other->capture_type;
    }
    return name(picked.video()) == name(now.video());
  }
  std::mutex picks_mutex;
  std::map<std::string, studio::Source> picks;  // the local record's stand-in: by source id
};

TEST_F(SyncWithLocalRecord, OnlySourcesAddedHereAreCaptured) {
  auto devices = [](const std::string& id, const std::string& mic, const std::string& camera) {
    studio::DevicesSource d;
    d.id = id;
    d.key = id;
    d.name = id;
    d.client_id = "client";
    d.stream_id = "stream-" + id;
    d.audio = studio::AudioSourceData::make(mic);
    d.video = studio::VideoSourceData{camera, 640, 480, 30, false, std::nullopt};
    return studio::Source{d};
  };
  studio::Source mine = devices("mine", "Test Mic", "Test Camera");
  studio::Source claimed = devices("claimed", "Test Mic", "Test Camera");
  auto my_screen = screen_source("my-screen", studio::source::capture_type::Display{}, "0");
  auto claimed_screen = screen_source("claimed-screen", studio::source::capture_type::Display{}, "0");
  // Added here with the test devices and display "0"; the document has them pointed elsewhere.
  pick(mine);
  pick(my_screen);
  pick(devices("moved", "Test Mic", "Test Camera"));
  pick(screen_source("moved-screen", studio::source::capture_type::Display{}, "0"));
  studio::Source moved = devices("moved", "Other Mic", "Other Camera");
  auto moved_screen = screen_source("moved-screen", studio::source::capture_type::Display{}, "1");
  auto all = [&] { return studio_of({mine, claimed, my_screen, claimed_screen, moved, moved_screen}); };
  ASSERT_TRUE(sync(all()));
  EXPECT_NE(video_identity(mine), nullptr);
  EXPECT_NE(video_identity(my_screen), nullptr);
  EXPECT_EQ(screen_builds, 1) << "a screen not picked here was built";

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "as adopted" : "once changed");
    for (const auto* source : {&claimed, &claimed_screen, &moved, &moved_screen}) {
      EXPECT_EQ(video_identity(*source), nullptr) << source->id();
      EXPECT_EQ(failure_reports(source->id()) + failure_reports(source->id(), false), 0u) << source->id();
    }
    for (const auto* source : {&claimed, &moved}) {
      const bool opened = with_state([&](MediaStreamManagerState& s) {
        return state::audio_track_of_source(s, *source) != nullptr ||
               !stream_map::streams_of_source(s.stream_map, source->id()).empty();
      });
      EXPECT_FALSE(opened) << "the devices of " << source->id() << " were opened";
    }
    EXPECT_EQ(stream_count(), 3u) << "the camera and microphone added here, and the screen";
    for (auto* source : {&claimed, &claimed_screen, &moved, &moved_screen}) source->set_name("Renamed");
    ASSERT_TRUE(sync(all()));
  }
  EXPECT_EQ(screen_builds, 1);

  // The user switches the source to the other devices here: its new pick is opened.
  pick(moved);
  moved.set_name("Switched");
  ASSERT_TRUE(sync(all()));
  EXPECT_NE(video_identity(moved), nullptr) << "the devices picked here were not opened";
  EXPECT_NE(video_identity(mine), nullptr);
}

// Another participant's sound is described as its own client captures it.
TEST_F(Sync, ARemoteAudioTrackHasTheSettingsOfItsSource) {
  studio::DevicesSource mic;
  mic.id = "mic";
  mic.key = "mic";
  mic.name = "Peer mic";
  mic.client_id = "peer";
  mic.stream_id = "stream-mic";
  mic.audio = studio::AudioSourceData::make("Peer Mic");
  auto file = file_source("clip", "clip.mp4");
  auto* clip_file = file.get_if<studio::FileSource>();
  clip_file->client_id = "peer";
  clip_file->video.reset();
  clip_file->audio = studio::AudioSourceData::make("clip.mp4");
  clip_file->audio->sample_rate = 44100;
  clip_file->audio->channels = 1;
  const studio::Source sources[] = {studio::Source{mic}, file};
  ASSERT_TRUE(sync(studio_of({sources[0], sources[1]})));
  using media_types::AudioCodec, media_types::AudioLayout, media_types::SampleFormat;
  const media_types::AudioSettings expected[] = {
      {AudioCodec::Raw, 48000, 2, 128000, AudioLayout::Interleaved, SampleFormat::F32LE, "stream-mic"},
      {AudioCodec::Raw, 44100, 1, 128000, AudioLayout::Interleaved, SampleFormat::F32LE, "stream-clip"},
  };
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(sources[i].id());
    auto settings = with_state([&](MediaStreamManagerState& s) -> std::optional<media_types::AudioSettings> {
      const AudioTrack* track = state::audio_track_of_source(s, sources[i]);
      if (!track) return std::nullopt;
      return track->settings;
    });
    ASSERT_TRUE(settings) << "no remote audio track";
    EXPECT_EQ(*settings, expected[i]);
  }
}

// The page states the manager hands on, in order.
struct BannerUpdates : ManagerFixture {
  std::mutex mutex;
  std::vector<studio::OverlayState> shown;

  static boost::asio::awaitable<Result<void>> record(BannerUpdates* self, std::shared_ptr<const void> overlay) {
    if (overlay) {
      std::lock_guard lock(self->mutex);
      self->shown.push_back(*std::static_pointer_cast<const studio::OverlayState>(overlay));
    }
    co_return Result<void>{};
  }
  void SetUp() override {
    ManagerFixture::SetUp();
    MediaStreamManagerOptions options;
    options.inject_browser_state = [this](std::shared_ptr<const void> overlay, MediaStreamManagerState&) {
      return record(this, std::move(overlay));
    };
    start(std::move(options));
  }
  std::optional<studio::OverlayState> last_shown() {
    std::lock_guard lock(mutex);
    if (shown.empty()) return std::nullopt;
    return shown.back();
  }
};

// UpdateBanner shows the text it carries, in the studio's theme, even though the overlay the
// manager last synchronised still holds the old text; the other part keeps the old one.
TEST_F(BannerUpdates, TheTextGivenIsTheTextShown) {
  auto studio = std::make_shared<studio::StudioState>(studio::StudioState::new_default());
  studio->settings.theme.primary_color = {0.8, 0.1, 0.1};
  studio->settings.theme.font_name = "Inter";
  for (auto [id, text, type] : {std::tuple{"b1", "Old banner", studio::BannerType::Banner},
                                std::tuple{"t1", "Old ticker", studio::BannerType::Ticker}}) {
    studio::BannerSource banner;
    banner.id = id;
    banner.key = id;
    banner.content = text;
    banner.banner_type = type;
    studio->graph.sources.insert_or_assign(id, studio::Source{banner});
    auto node = studio::graph::Node::for_source(studio::Source{banner}, studio->settings.active_scene_id, 0);
    studio->graph.nodes.insert_or_assign(node.id, node);
  }
  const auto before = std::make_shared<const studio::OverlayState>(studio::overlay_state(*studio));
  ASSERT_TRUE(before->banner && before->ticker) << "the studio shows both";
  // As the commands push it: the media part of the document and its overlay.
  ASSERT_TRUE(sync(std::make_shared<const studio::StudioState>(mse::media_part(*studio)), before));
  const studio::ThemeTexts texts = studio::theme_texts(studio->settings.theme);

  struct Case {
    const char* content;
    const char* type;
    std::string banner;
    std::string ticker;
  };
  for (const Case& c : {Case{"Breaking news", "banner", "Breaking news", "Old ticker"},
                        Case{"Scrolling on", "ticker", "Old banner", "Scrolling on"}}) {
    SCOPED_TRACE(c.type);
    ASSERT_TRUE(command(mse::UpdateBanner{c.content, c.type, {}}));
    auto state = last_shown();
    ASSERT_TRUE(state && state->banner && state->ticker);
    EXPECT_EQ(state->banner->content, c.banner);
    EXPECT_EQ(state->ticker->content, c.ticker);
    EXPECT_EQ(state->banner->primary_color, texts.primary_color);
    EXPECT_EQ(state->banner->font_name, "Inter");
  }
}

}  // namespace
}  // namespace shared_lib::media_stream
