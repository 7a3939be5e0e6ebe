// What the user set for its own sources, kept in the settings store's real file: it outlives the
// run (a fresh store read from the same file has it) and lives beside the settings record
// without either overwriting the other.
#include "Quorvinta/store/local_sources.hpp"
#include "platform/shell/store.hpp"
#include "platform/shell/testing/test_context.hpp"

#include <gtest/gtest.h>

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

TEST(LocalSources, AnUnreadableValueReadsEmptyAndIsReplacedByTheNextWrite) {
  RunningShell rs;
  auto settings = open_app_settings_store(rs.shell());
  for (const char* stored : {R"("text")", R"({"version":"V1","pageUrls":{"page":7}})", R"({"version":"V9"})"}) {
    SCOPED_TRACE(stored);
    settings->handle.backend->set(std::string(kLocalSourcesKey), *json::Value::parse(stored));
    EXPECT_EQ(local_page_url(*settings, "page"), std::nullopt);
    EXPECT_TRUE(read_local_sources(*settings).file_paths.empty());
    ASSERT_TRUE(set_local_file_path(*settings, "s", "/a/b.mp4"));
    EXPECT_EQ(local_file_path(*settings, "s"), "/a/b.mp4");
  }
}

}  // namespace
}  // namespace Quorvinta::store
