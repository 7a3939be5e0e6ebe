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

// The devices and screen sources added here are kept by source id, across a restart; a record
// written before they were kept still reads (with none). Removing a source forgets its entries
// (its page address and capture by source id, its file path by stream id) and no other.
TEST(LocalSources, CapturesAreKeptAndARemovedSourceIsForgotten) {
  RunningShell rs;
  auto settings = open_app_settings_store(rs.shell());
  settings->handle.backend->set(std::string(kLocalSourcesKey),
                                *json::Value::parse(R"({"version":"V1","pageUrls":{"page":"https://a.example/"},)"
                                                    R"("filePaths":{"stream-f":"/a/f.mp4"}})"));
  EXPECT_EQ(local_page_url(*settings, "page"), "https://a.example/");
  EXPECT_FALSE(is_local_capture(*settings, "cam"));
  for (const char* id : {"cam", "screen", "page"}) ASSERT_TRUE(set_local_capture(*settings, id));
  ASSERT_TRUE(set_local_capture(*settings, "cam"));
  ASSERT_TRUE(set_local_file_path(*settings, "stream-cam", "/not/a/file"));
  rs.shell().stores().flush_all();

  platform::shell::StoreCollection next(rs.shell().dirs().data, rs.runtime(), nullptr);
  auto file = next.open(std::string(kAppSettings) + ".json");
  ASSERT_TRUE(file);
  SharedStore again(StoreHandle{std::string(kAppSettings), file_backend(*file)});
  for (const char* id : {"cam", "screen", "page"}) EXPECT_TRUE(is_local_capture(again, id)) << id;
  EXPECT_FALSE(is_local_capture(again, "stream-cam"));

  struct Removal {
    const char* source_id;
    const char* stream_id;
  };
  // The camera (with a path under its stream id), the page, then a source never kept here.
  for (const Removal& r : {Removal{"cam", "stream-cam"}, Removal{"page", ""}, Removal{"elsewhere", "stream-x"}}) {
    ASSERT_TRUE(forget_local_source(again, r.source_id, r.stream_id)) << r.source_id;
  }
  const auto left = read_local_sources(again);
  EXPECT_EQ(left.captures, (std::set<std::string>{"screen"}));
  EXPECT_TRUE(left.page_urls.empty());
  EXPECT_EQ(left.file_paths, (std::map<std::string, std::string>{{"stream-f", "/a/f.mp4"}}));
}

// A value that does not read is set aside and an empty one takes its place; a newer program's is
// kept as it is, and this run's writes stay in memory. Either way the settings record beside it
// is untouched.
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
