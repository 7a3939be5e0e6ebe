// The handler's font, text, image, refresh and sync messages, each pushed onto the real queue
// and applied by the message handler on llvmpipe; replies and errors are checked exactly.
#include "message_fixture.hpp"

#include "graphics_engine/assets/files.hpp"
#include "platform/runtime/testing/wait.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace graphics_engine::testing {
namespace {

studio::Source text(const std::string& id, const std::string& body) {
  studio::TextSource s;
  s.id = id;
  s.text = body;
  s.font_query = studio::FontQuery{"DejaVu Sans Mono"};
  s.font_size = 32;
  s.font_color = {1, 1, 1, 1};
  s.width = 400;
  s.height = 100;
  return studio::Source{s};
}

TEST_F(AssetMessagesTest, SystemFontsAreSortedAndAQueryResolvesOnlyAKnownFamily) {
  auto listed = ask<std::vector<textbrush::fonts::FontFamily>>(message::GetSystemFonts{"en", {}});
  ASSERT_TRUE(listed) << listed.error().inner().message;
  ASSERT_FALSE(listed->empty());
  EXPECT_TRUE(std::is_sorted(listed->begin(), listed->end(), [](const auto& a, const auto& b) {
    return a.localized_name("en") < b.localized_name("en");
  }));
  for (const std::string family : {"Inter", "DejaVu Sans Mono"}) {
    EXPECT_TRUE(std::any_of(listed->begin(), listed->end(), [&](const auto& f) { return f.id == family; })) << family;
  }

  struct Case {
    std::string family;
    bool known;
  };
  for (const auto& c : {Case{"Inter", true}, Case{"DejaVu Sans Mono", true}, Case{"No Such Family", false}}) {
    SCOPED_TRACE(c.family);
    auto resolved = ask<std::optional<studio::FontQuery>>(message::ResolveFontQuery{studio::FontQuery{c.family}, {}});
    ASSERT_TRUE(resolved);
    ASSERT_EQ(resolved->has_value(), c.known);
    if (c.known) {
      EXPECT_EQ((*resolved)->family_name, c.family);
    }
  }
  // The lock is given back with each answer: the slot can be taken again at once.
  EXPECT_TRUE(state_.font_system->try_write());
}

TEST_F(AssetMessagesTest, TextSourceMeasuresOrRefusesItsFontSize) {
  struct Case {
    std::optional<std::string> id;
    float font_size;
    bool ok;
  };
  for (const auto& c : {Case{std::nullopt, 32, true}, Case{"title-1", 24, true}, Case{"z", 0, false},
                        Case{"n", -3, false}, Case{"nan", std::nanf(""), false},
                        Case{"inf", INFINITY, false}}) {
    SCOPED_TRACE(c.id.value_or("(none)") + " at " + std::to_string(c.font_size));
    message::UpdateTextSource m;
    m.id = c.id;
    m.text = "Hello";
    m.font = studio::FontQuery{"DejaVu Sans Mono"};
    m.color = {1, 1, 1, 1};
    m.font_size = c.font_size;
    auto measured = ask<TextMeasurement>(std::move(m));
    if (!c.ok) {
      EXPECT_TRUE(fails_with(measured, ErrorCode::InvalidType, "Invalid font size"));
      continue;
    }
    ASSERT_TRUE(measured) << measured.error().inner().message;
    EXPECT_FALSE(measured->id.empty());
    if (c.id) {
      EXPECT_EQ(measured->id, *c.id);
    }
    EXPECT_EQ(measured->font_size, c.font_size);
    EXPECT_GT(measured->width, 0u);
    EXPECT_GT(measured->height, 0u);
  }
}

TEST_F(AssetMessagesTest, DisplayNameFitsItsBox) {
  message::UpdateDisplayName m;
  m.id = "name-1";
  m.text = "Ada Lovelace";
  m.font = studio::FontQuery{"DejaVu Sans Mono"};
  m.color = {1, 1, 1, 1};
  m.width = 600;
  m.height = 80;
  auto fitted = ask<TextMeasurement>(std::move(m));
  ASSERT_TRUE(fitted) << fitted.error().inner().message;
  EXPECT_EQ(fitted->id, "name-1");
  EXPECT_GT(fitted->font_size, 1.0f);
  EXPECT_LE(fitted->height, 80u);
}

TEST_F(AssetMessagesTest, WithoutGpuTheGpuMessagesAnswerItsError) {
  state_.gpu.reset();
  const std::string no_gpu = "GPU resources not initialized";
  message::UpdateTextSource t;
  t.text = "x";
  t.font_size = 12;
  EXPECT_TRUE(fails_with(ask<TextMeasurement>(std::move(t)), ErrorCode::Error, no_gpu));
  message::UpdateDisplayName d;
  d.text = "x";
  d.width = d.height = 10;
  EXPECT_TRUE(fails_with(ask<TextMeasurement>(std::move(d)), ErrorCode::Error, no_gpu));
  EXPECT_TRUE(fails_with(ask<void>(message::RefreshSource{"s", {}}), ErrorCode::Error, no_gpu));
  EXPECT_TRUE(fails_with(ask<void>(message::SyncResources{}), ErrorCode::Error, no_gpu));
}

TEST_F(AssetMessagesTest, RefreshSourceRendersTheStudioRecord) {
  doc().graph.sources.emplace("shape-1", green_shape("shape-1", 64, 32));
  ASSERT_TRUE(ask<void>(message::RefreshSource{"shape-1", {}}));
  ASSERT_TRUE(main().resources.contains("shape-1"));
  EXPECT_EQ(main().resources.at("shape-1").width, 64u);
  EXPECT_EQ(main().resources.at("shape-1").height, 32u);

  auto missing = ask<void>(message::RefreshSource{"nope", {}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().inner().error_code, ErrorCode::NotFound);
}

TEST_F(AssetMessagesTest, SyncResourcesRendersChangedAndDropsRemovedSources) {
  studio::Transition slide;
  slide.duration = 300;
  message::SyncResources first;
  first.changed_sources = std::make_shared<const std::vector<studio::Source>>(
      std::vector<studio::Source>{green_shape("shape-1", 40, 20), text("text-1", "Hi")});
  first.node_transitions = {studio::NodeTransition{"node-1", slide}};
  ASSERT_TRUE(ask<void>(std::move(first)));
  ASSERT_TRUE(main().resources.contains("shape-1"));
  ASSERT_TRUE(main().resources.contains("text-1"));
  EXPECT_TRUE(main().transitions.sources.contains("node-1"));
  {
    auto brush = state_.font_system->try_write();
    ASSERT_TRUE(brush);
    EXPECT_NE((**brush)->sections.peek("text-1"), nullptr);
  }

  message::SyncResources second;
  second.removed_sources = std::make_shared<const std::vector<studio::Source>>(
      std::vector<studio::Source>{green_shape("shape-1", 40, 20), text("text-1", "Hi")});
  ASSERT_TRUE(ask<void>(std::move(second)));
  EXPECT_FALSE(main().resources.contains("shape-1"));
  EXPECT_FALSE(main().resources.contains("text-1"));
  auto brush = state_.font_system->try_write();
  ASSERT_TRUE(brush);
  EXPECT_EQ((**brush)->sections.peek("text-1"), nullptr) << "a removed source's section is dropped";
}

// One source that cannot be drawn costs the push that source alone: the sources after it are
// drawn too, and the failure is the answer.
TEST_F(AssetMessagesTest, SyncResourcesGoesOnPastASourceThatFailsToRender) {
  studio::TextSource bad;
  bad.id = "bad";
  bad.text = "x";
  bad.font_size = 0;
  bad.width = bad.height = 10;
  message::SyncResources m;
  m.changed_sources = std::make_shared<const std::vector<studio::Source>>(
      std::vector<studio::Source>{green_shape("before", 8, 8), studio::Source{bad}, green_shape("after", 8, 8)});
  auto synced = ask<void>(std::move(m));
  ASSERT_FALSE(synced);
  EXPECT_EQ(synced.error().inner().message, "Invalid font size");
  EXPECT_TRUE(main().resources.contains("before"));
  EXPECT_TRUE(main().resources.contains("after"));
  EXPECT_FALSE(main().resources.contains("bad"));
}

TEST_F(AssetMessagesTest, AvatarAndUploadAreAnsweredByTheirTasks) {
  // A cached file that is not a picture: the avatar is read from the cache without the network.
  const std::string url = "https://images.invalid/avatar.png";
  auto path = runtime_.block_on(
      assets::asset_path(runtime_.blocking_pool(), url, state_.assets->assets_dir, assets::AssetKind::Image));
  ASSERT_TRUE(path);
  std::ofstream(*path) << "not an image";
  EXPECT_TRUE(fails_with(ask<assets::LoadedImage>(message::CreateAudioAvatar{url, {}}), ErrorCode::Error,
                         "Failed to read image bytes"));

  // A non-image upload fails before anything is sent.
  const auto file = dir_ / "notes.txt";
  std::ofstream(file) << "plain text";
  EXPECT_TRUE(fails_with(ask<assets::UploadedImage>(message::AddImageSource{file.string(), "team-1", {}}),
                         ErrorCode::Error, "Failed to read image bytes"));

  state_.assets.reset();
  EXPECT_TRUE(fails_with(ask<assets::LoadedImage>(message::CreateAudioAvatar{url, {}}), ErrorCode::Error,
                         "Assets not initialized"));
}

// The fixture's own end, run by hand: a file job still queued on the blocking pool when the test
// ends (the cache directory a picture's prepare makes, say) runs before the directory is removed,
// never after it into a directory made anew.
class FixtureEnd : public AssetMessagesTest {
 public:
  void TestBody() override {}
  void set_up() { SetUp(); }
  void tear_down() { TearDown(); }
  platform::runtime::Runtime& runtime() { return runtime_; }
  const std::filesystem::path& dir() const { return dir_; }
};

TEST(AssetMessagesFixture, AFileJobStillQueuedWhenTheTestEndsLeavesNothing) {
  std::filesystem::path dir;
  {
    FixtureEnd fixture;
    fixture.set_up();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    dir = fixture.dir();
    // Late on purpose: it writes once the directory is gone, or, when the fixture waits for it,
    // into the directory still there after a short bound.
    boost::asio::post(fixture.runtime().blocking_pool(), [dir] {
      platform::runtime::testing::wait_until([&] { return !std::filesystem::exists(dir); }, std::chrono::seconds(2));
      std::error_code ignored;
      std::filesystem::create_directories(dir / "cache" / "Image", ignored);
    });
    fixture.tear_down();
  }  // with the runtime, every job of its pool has run
  const bool left = std::filesystem::exists(dir);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  EXPECT_FALSE(left) << dir << " outlived its test";
}

}  // namespace
}  // namespace graphics_engine::testing
