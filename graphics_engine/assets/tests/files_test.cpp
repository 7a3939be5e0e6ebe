/*
 * Checks how asset URLs become cache file names and how files are located, read, created and
 * atomically replaced. The naming tests are plain calls, while the file operations are coroutines
 * that take the runtime's blocking pool and are driven to completion by the fixture's run. Each
 * fixture test works in a scratch directory that does not exist at the start, so a test either
 * creates it or relies on its absence.
 */
#include "graphics_engine/assets/files.hpp"

#include "platform/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

namespace graphics_engine::assets {
namespace {

TEST(Siphash13, MatchesTheWorkedCacheNames) {
  EXPECT_EQ(cache_name("a.png", AssetKind::Image), "d56a97c31d952bc5.png");
  // Without any dot the whole string serves as the extension.
  EXPECT_EQ(cache_name("abc", AssetKind::Image), "2001303d5c1baa52.abc");
  // The kind enters the hash.
  EXPECT_NE(cache_name("a.png", AssetKind::Audio), cache_name("a.png", AssetKind::Image));
}

TEST(CacheName, KeepsOnlyShortAlphanumericExtensions) {
  // Takes the expected hash from the name itself, up to the first dot, so the cases below test the
  // extension alone. A name without a dot is returned whole.
  const auto hash_of = [](std::string_view url) {
    const auto name = cache_name(url, AssetKind::Image);
    return name.substr(0, name.find('.'));
  };
  // Four characters pass and five do not: .jpeg is kept, .webp2 dropped. Case is preserved. A
  // query, a slash or nothing after the last dot also leaves the name without an extension.
  const std::pair<const char*, const char*> cases[] = {
      {"https://x.test/photo.png", ".png"},   {"https://x.test/photo.jpeg", ".jpeg"},
      {"https://x.test/photo.TIFF", ".TIFF"}, {"https://x.test/photo.webp2", ""},
      {"https://x.test/photo.webp?v=2", ""},  {"https://x.test/photo", ""},
      {"https://x.test/photo.", ""},          {"https://x.test/a./..", ""},
      {"https://x.test/a.p/g", ""},
  };
  for (auto [url, ext] : cases) {
    EXPECT_EQ(cache_name(url, AssetKind::Image), hash_of(url) + ext) << url;
    // A slash would turn the name into a path with further directories.
    EXPECT_EQ(cache_name(url, AssetKind::Image).find('/'), std::string::npos) << url;
  }
}

TEST(AssetsDir, IsUnderTheUserCache) {
  // Only the last two components are checked, since the part above them depends on the user's
  // environment.
  EXPECT_EQ(default_assets_dir().filename(), "assets");
  EXPECT_EQ(default_assets_dir().parent_path().filename(), "quorvinta");
}

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("assets-files-" + std::to_string(::getpid()));
    // Clears what an earlier process with the same id may have left behind. The directory is not
    // created again here.
    std::filesystem::remove_all(dir_);
    runtime_.start();
  }
  void TearDown() override {
    // The runtime stops first, so that its work is over before the directory is deleted.
    runtime_.stop();
    std::filesystem::remove_all(dir_);
  }
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return runtime_.block_on(std::move(task));
  }
  platform::runtime::Runtime runtime_{platform::runtime::Runtime::Options{2, 2, "assets-test"}};
  std::filesystem::path dir_;
};

TEST_F(FilesTest, AssetPathCreatesTheKindDirectory) {
  auto path = run(asset_path(runtime_.blocking_pool(), "a.png", dir_, AssetKind::Image));
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, dir_ / "Image" / "d56a97c31d952bc5.png");
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "Image"));
  // The directory exists by now, which must not count as an error, and the same URL must give the
  // same path.
  auto again = run(asset_path(runtime_.blocking_pool(), "a.png", dir_, AssetKind::Image));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *path);
  // A file where the directory should be.
  std::filesystem::create_directories(dir_);
  // The temporary stream closes at the end of the statement, leaving a regular file under the name
  // that the Video kind needs for its directory.
  std::ofstream(dir_ / "Video") << "x";
  auto blocked = run(asset_path(runtime_.blocking_pool(), "a.png", dir_, AssetKind::Video));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().inner().message, "Failed to create assets directory");
}

TEST_F(FilesTest, ReadAndCreateFiles) {
  const std::string missing = (dir_ / "missing.bin").string();
  auto none = run(read_file(runtime_.blocking_pool(), missing));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().inner().message, "Failed to read file " + missing);
  // create_file does not create parent directories, so a missing one is reported as an error with
  // the full path.
  auto no_dir = run(create_file(runtime_.blocking_pool(), dir_ / "nowhere" / "x"));
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().inner().message, "Failed to create file " + (dir_ / "nowhere" / "x").string());
  std::filesystem::create_directories(dir_);
  auto file = run(create_file(runtime_.blocking_pool(), dir_ / "x.bin"));
  ASSERT_TRUE(file);
  const std::vector<std::uint8_t> bytes{1, 2, 3, 0, 255};
  ASSERT_TRUE(file->write_all(bytes));
  // The file object is still open when the path is read back, so the bytes are flushed first.
  ASSERT_TRUE(file->flush());
  auto back = run(read_file(runtime_.blocking_pool(), (dir_ / "x.bin").string()));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, bytes);
}

TEST_F(FilesTest, AtomicWritesLeaveNoPartialFile) {
  std::filesystem::create_directories(dir_);
  const auto target = dir_ / "image.png";
  auto ok = run(write_file_atomically(runtime_.blocking_pool(), target, {9, 8, 7}, "Failed to write file for u"));
  ASSERT_TRUE(ok);
  auto back = run(read_file(runtime_.blocking_pool(), target.string()));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (std::vector<std::uint8_t>{9, 8, 7}));
  // A directory in the way: the rename fails and the temporary file is removed.
  std::filesystem::create_directories(dir_ / "taken.png" / "inner");
  // The caller's text becomes the error message unchanged.
  auto bad = run(write_file_atomically(runtime_.blocking_pool(), dir_ / "taken.png", {1}, "Failed to write file for u"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().inner().message, "Failed to write file for u");
  // Covers both the successful and the failed write. The check depends on temporary files ending
  // in .part and lying directly in dir_.
  for (const auto& e : std::filesystem::directory_iterator(dir_)) {
    EXPECT_NE(e.path().extension(), ".part") << e.path();
  }
}

}  // namespace
}  // namespace graphics_engine::assets
