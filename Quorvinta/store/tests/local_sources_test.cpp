// What the user set for its own sources, kept in the settings store's real file: it outlives the
// run (a fresh store read from the same file has it) and lives beside the settings record
// without either overwriting the other, whatever the other holds.
#include "Quorvinta/store/local_sources.hpp"
#include "platform/shell/store.hpp"
#include "platform/shell/testing/test_context.hpp"
#include "runs.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace Quorvinta::store {
namespace {

namespace json = platform::json;
using platform::shell::testing::RunningShell;

TEST(LocalSources, KeptAcrossARestartBesideTheSettings) {
  RunningShell rs;
  {
    auto settings = open_app_settings_store(rs.shell());
    EXPECT_EQ(local_page_url(*settings, "page"), std::nullopt);
    ASSERT_TRUE(set_local_page_url(*settings, "page", "http://127.0.0.1:8/first"));
    ASSERT_TRUE(set_local_page_url(*settings, "page", "http://127.0.0.1:8/second"));
    ASSERT_TRUE(set_local_page_url(*settings, "other", "https://example.com/"));
    ASSERT_TRUE(set_local_file_path(*settings, "stream-1", "/home/someone/clip #1.mp4"));
    auto locked = lock_store(*settings);
    ASSERT_TRUE(locked);
    ASSERT_TRUE(write_app_settings(**locked, ThemeMode::Light));
  }
  rs.shell().stores().flush_all();

  // The next run: a store of its own over the same directory.
  platform::shell::StoreCollection next(rs.shell().dirs().data, rs.runtime(), nullptr);
  auto file = next.open(std::string(kAppSettings) + ".json");
  ASSERT_TRUE(file);
  SharedStore again(StoreHandle{std::string(kAppSettings), file_backend(*file)});
  EXPECT_EQ(local_page_url(again, "page"), "http://127.0.0.1:8/second");
  EXPECT_EQ(local_page_url(again, "other"), "https://example.com/");
  EXPECT_EQ(local_page_url(again, "stream-1"), std::nullopt);
  EXPECT_EQ(local_file_path(again, "stream-1"), "/home/someone/clip #1.mp4");
  EXPECT_EQ(local_file_path(again, "page"), std::nullopt);
  EXPECT_EQ(get_theme_mode(again), ThemeMode::Light);
}

// What the user picked for each devices and screen source added here is kept by source id,
// across a restart; a record written before captures were kept still reads (with none). A source
// is captured only while it captures exactly the pick kept for its id: the same microphone and
// camera, or the same target, kind and sound; a source pointed at another device or target (a
// peer's record of it) is not, until the user picks that here. Removing a source forgets its
// entries (its page address and capture by source id, its file path by stream id) and no other.
namespace sl = shared_lib::studio;

sl::Source devices(const char* id, std::optional<std::string> mic, std::optional<std::string> camera) {
  sl::DevicesSource d;
  d.id = id, d.key = "k", d.name = id, d.client_id = "me", d.stream_id = std::string("stream-") + id;
  if (mic) d.audio = sl::AudioSourceData::make(*mic);
  if (camera) d.video = sl::VideoSourceData{*camera, 640, 480, 30, false, std::nullopt};
  return sl::Source{d};
}

sl::Source screen(const char* id, std::string target, sl::CaptureType type, std::optional<std::string> sound) {
  sl::ScreenSource s;
  s.id = id, s.key = "k", s.name = "Screen", s.client_id = "me", s.stream_id = std::string("stream-") + id;
  s.capture_id = std::move(target);
  s.capture_type = type;
  if (sound) s.audio = sl::AudioSourceData::make(*sound);
  s.video = sl::VideoSourceData{"Screen", 1920, 1080, 30, false, std::nullopt};
  return sl::Source{s};
}

sl::Source page(const char* id) {
  sl::BrowserSource b;
  b.id = id, b.key = "k", b.name = id, b.client_id = "me";
  return sl::Source{b};
}

TEST(LocalSources, CapturesAreKeptAndARemovedSourceIsForgotten) {
  using Display = sl::source::capture_type::Display;
  using Window = sl::source::capture_type::Window;
  const sl::Source cam = devices("cam", "Mic A", "Cam A");
  const sl::Source shared = screen("screen", "Screen 1", Display{}, std::nullopt);
  RunningShell rs;
  auto settings = open_app_settings_store(rs.shell());
  settings->handle.backend->set(std::string(kLocalSourcesKey),
                                *json::Value::parse(R"({"version":"V1","pageUrls":{"page":"https://a.example/"},)"
                                                    R"("filePaths":{"stream-f":"/a/f.mp4"}})"));
  EXPECT_EQ(local_page_url(*settings, "page"), "https://a.example/");
  EXPECT_FALSE(is_local_capture(*settings, cam));
  for (const sl::Source* source : {&cam, &shared}) ASSERT_TRUE(set_local_capture(*settings, *source));
  ASSERT_TRUE(set_local_capture(*settings, cam));
  // A page captures nothing: nothing is kept for it.
  ASSERT_TRUE(set_local_capture(*settings, page("page")));
  ASSERT_TRUE(set_local_file_path(*settings, "stream-cam", "/not/a/file"));
  rs.shell().stores().flush_all();

  platform::shell::StoreCollection next(rs.shell().dirs().data, rs.runtime(), nullptr);
  auto file = next.open(std::string(kAppSettings) + ".json");
  ASSERT_TRUE(file);
  SharedStore again(StoreHandle{std::string(kAppSettings), file_backend(*file)});
  EXPECT_EQ(read_local_sources(again).captures.size(), 2u) << "a capture kept for the page";
  EXPECT_FALSE(is_local_capture(again, page("page")));

  struct Case {
    const char* what;
    sl::Source source;
    bool captured;
  };
  const Case cases[] = {
      {"the camera source as picked", cam, true},
      {"the screen as picked", shared, true},
      {"another microphone", devices("cam", "Mic B", "Cam A"), false},
      {"another camera", devices("cam", "Mic A", "Cam B"), false},
      // A record may turn a track off: the rest is still captured.
      {"the camera dropped", devices("cam", "Mic A", std::nullopt), true},
      {"the microphone dropped", devices("cam", std::nullopt, "Cam A"), true},
      {"another source of the same devices", devices("other", "Mic A", "Cam A"), false},
      {"another display", screen("screen", "Screen 2", Display{}, std::nullopt), false},
      {"a window of the display's name", screen("screen", "Screen 1", Window{}, std::nullopt), false},
      {"the screen's sound turned on", screen("screen", "Screen 1", Display{}, "Screen 1"), false},
      {"a stream id of a capture", devices("stream-cam", "Mic A", "Cam A"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_local_capture(again, c.source), c.captured) << c.what;

  // The user points the source at another microphone here: that pick replaces the old one.
  const sl::Source switched = devices("cam", "Mic B", "Cam A");
  ASSERT_TRUE(set_local_capture(again, switched));
  EXPECT_TRUE(is_local_capture(again, switched));
  EXPECT_FALSE(is_local_capture(again, cam));

  struct Removal {
    const char* source_id;
    const char* stream_id;
  };
  // The camera (with a path under its stream id), the page, then a source never kept here.
  for (const Removal& r : {Removal{"cam", "stream-cam"}, Removal{"page", ""}, Removal{"elsewhere", "stream-x"}}) {
    ASSERT_TRUE(forget_local_source(again, r.source_id, r.stream_id)) << r.source_id;
  }
  const auto left = read_local_sources(again);
  EXPECT_EQ(left.captures,
            (std::map<std::string, records::Capture>{{"screen", records::ScreenCapture{"Screen 1", Display{}, {}}}}));
  EXPECT_TRUE(left.page_urls.empty());
  EXPECT_EQ(left.file_paths, (std::map<std::string, std::string>{{"stream-f", "/a/f.mp4"}}));
}

TEST(LocalSources, AnUnreadableValueIsSetAsideAndANewerOneKept) {
  struct Case {
    const char* stored;
    bool set_aside;  // else kept
  };
  for (const auto& c : {Case{R"("text")", true}, Case{R"({"version":"V1","pageUrls":{"page":7}})", true},
                        Case{R"({"version":"V1","filePaths":[]})", true}, Case{R"({"version":"V9"})", false},
                        Case{R"({"version":2,"pageUrls":{"page":"x"}})", false}}) {
    SCOPED_TRACE(c.stored);
    RunningShell rs;
    auto settings = open_app_settings_store(rs.shell());
    const std::string light = R"({"themeMode":"light","version":"V1"})";
    settings->handle.backend->set(std::string(kRecordKey), *json::Value::parse(light));
    settings->handle.backend->set(std::string(kLocalSourcesKey), *json::Value::parse(c.stored));
    EXPECT_EQ(local_page_url(*settings, "page"), std::nullopt);
    EXPECT_TRUE(read_local_sources(*settings).file_paths.empty());
    ASSERT_TRUE(set_local_file_path(*settings, "s", "/a/b.mp4"));
    EXPECT_EQ(local_file_path(*settings, "s"), "/a/b.mp4");
    EXPECT_EQ(get_theme_mode(*settings), ThemeMode::Light);
    EXPECT_EQ(settings->handle.backend->get(kRecordKey)->dump(), light);

    const auto aside = rs.shell().dirs().data / "app_settings.json.corrupt";
    const auto in_store = settings->handle.backend->get(kLocalSourcesKey)->dump();
    ASSERT_EQ(std::filesystem::exists(aside), c.set_aside);
    if (c.set_aside) {
      std::ifstream in(aside);
      std::ostringstream text;
      text << in.rdbuf();
      EXPECT_EQ(json::Value::parse(text.str())->find(kLocalSourcesKey)->dump(), json::Value::parse(c.stored)->dump());
      EXPECT_NE(in_store.find("/a/b.mp4"), std::string::npos) << in_store;
    } else {
      EXPECT_EQ(in_store, json::Value::parse(c.stored)->dump());
    }
  }
}

// The settings record does not read (a theme this program does not know): the page addresses
// and file paths beside it stay, in this run and the next, and the record is set aside.
TEST(LocalSources, ASettingsRecordThatDoesNotReadLeavesThemAsTheyAre) {
  testing::Home home;
  const std::string blue = R"({"themeMode":"blue","version":"V1"})";
  const std::string sources =
      R"({"filePaths":{"stream-1":"/home/someone/clip.mp4"},"pageUrls":{"page":"http://127.0.0.1:8/p"},"version":"V1"})";
  testing::write_file(home.data("app_settings.json"),
                      R"({"versioned":)" + blue + R"(,"localSources":)" + sources + "}");
  for (int run_number : {1, 2}) {
    SCOPED_TRACE(run_number);
    testing::ProgramRun run(home);
    auto settings = open_app_settings_store(run.shell());
    EXPECT_EQ(get_theme_mode(*settings), ThemeMode::Dark);
    EXPECT_EQ(local_page_url(*settings, "page"), "http://127.0.0.1:8/p");
    EXPECT_EQ(local_file_path(*settings, "stream-1"), "/home/someone/clip.mp4");
    EXPECT_TRUE(settings->handle.backend->persistent());
    EXPECT_TRUE(settings->handle.kept.empty());
  }
  auto stored = json::Value::parse(testing::file_text(home.data("app_settings.json")));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->find(kLocalSourcesKey)->dump(), json::Value::parse(sources)->dump());
  EXPECT_EQ(stored->find(kRecordKey)->dump(), R"({"themeMode":"dark","version":"V1"})");
  auto aside = json::Value::parse(testing::file_text(home.data("app_settings.json.corrupt")));
  ASSERT_TRUE(aside);
  EXPECT_EQ(aside->find(kRecordKey)->dump(), json::Value::parse(blue)->dump());
  EXPECT_EQ(aside->find(kLocalSourcesKey), nullptr);
  EXPECT_FALSE(std::filesystem::exists(home.data("app_settings.json.corrupt.1")));
}

}  // namespace
}  // namespace Quorvinta::store
