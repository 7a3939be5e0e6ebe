// The lower-thirds page for real: the manager builds it in quorvinta-helper from the page beside
// this program, hands it the studio's overlay state, shows later states in the same page and
// gives the page up when nothing is left to show. The test thread is the GPU's render thread; a
// thread of its own plays the program's main thread, which the manager's pump serves.
#include <gtest/gtest.h>

#include <filesystem>

#include "manager_support.hpp"
#include "platform/gpu/gpu.hpp"
#include "shared_lib/browser/testing/page_host.hpp"
#include "shared_lib/media_stream/stream_key.hpp"

namespace shared_lib::media_stream::testing {
namespace {

namespace gpu = platform::gpu;
namespace ie = events::internal_events;

browser::testing::RunningPageHost* host = nullptr;

// The page host may read the page where this program finds it; the manager's own loop pumps it.
class PageEnvironment : public gst::testing::MediaEnvironment {
 public:
  void SetUp() override {
    gst::testing::MediaEnvironment::SetUp();
    browser::testing::use_runtime_dir(gst::testing::temp_dir() / "run");
    const std::filesystem::path page = state::lower_third_page_path(
        std::filesystem::read_symlink("/proc/self/exe").string());
    ASSERT_TRUE(std::filesystem::is_regular_file(page)) << page;
    host = new browser::testing::RunningPageHost({.helper_path = QUORVINTA_HELPER_PATH,
                                                  .cache_dir = gst::testing::temp_dir() / "Browser",
                                                  .assets_dir = page.parent_path().string() + "/",
                                                  .pump = false,
                                                  .runtime = {.workers = 2, .blocking_threads = 1, .name = "engine"}});
    ASSERT_TRUE(host->started()) << host->failure();
  }
  void TearDown() override {
    delete host;
    host = nullptr;
    gst::testing::MediaEnvironment::TearDown();
  }
};
const auto* const environment = ::testing::AddGlobalTestEnvironment(new PageEnvironment);

using browser::testing::Bgra;
using browser::testing::pixel;
bool near(const Bgra& a, const Bgra& b) { return browser::testing::near(a, b, 3); }

// Where the page draws its parts on its 1920x1080 surface.
constexpr std::uint32_t kBannerY = 1020;  // the banner: the bottom 120 rows
constexpr std::uint32_t kTickerY = 36;    // the ticker: the top 72 rows
constexpr std::uint32_t kX = 1900;        // right of any text

constexpr Bgra kRed{0x20, 0x10, 0xc8};   // rgb(200, 16, 32)
constexpr Bgra kBlue{0xe0, 0x30, 0x10};  // rgb(16, 48, 224)

const shared_lib::media_types::VideoTextureKey kPageKey{{"main", {}, {}}, "lower-third", 0};

struct LowerThird : ManagerFixture {
  void SetUp() override {
    ManagerFixture::SetUp();
    device = browser::testing::device_on_this_thread(instance);
    ASSERT_TRUE(device.is_valid()) << "no EGL/GL 4.5 adapter";
    start();
  }

  Result<void> show(std::optional<studio::BannerOverlay> banner, std::optional<studio::TickerOverlay> ticker = {}) {
    auto overlay = std::make_shared<studio::OverlayState>();
    overlay->banner = std::move(banner);
    overlay->ticker = std::move(ticker);
    return sync_with(std::move(overlay));
  }
  Result<void> sync_with(std::shared_ptr<const studio::OverlayState> overlay) {
    auto [slot, reply] = events::reply_slot<void>();
    return runtime.block_on(mse::send_media_stream_command(
        *manager->media_stream_sender, mse::SyncMediaStreams{std::move(overlay), studio_of({}), std::move(slot)},
        std::move(reply)));
  }

  // The page's picture as the compositor would take it.
  std::shared_ptr<gst::video::bridge::ExternalTextureSource> page_source() {
    return with_state([](MediaStreamManagerState& s) -> std::shared_ptr<gst::video::bridge::ExternalTextureSource> {
      const VideoTrack* track = state::video_track_of_source(s, state::lower_third_source());
      if (!track) return nullptr;
      return std::dynamic_pointer_cast<gst::video::bridge::ExternalTextureSource>(track->source);
    });
  }

  // Waits until a frame of the page has `colour` at each of `points` (and not at `not_points`).
  bool shows(const std::vector<std::pair<std::uint32_t, Bgra>>& rows,
             const std::vector<std::pair<std::uint32_t, Bgra>>& not_rows = {}) {
    auto source = page_source();
    if (!source) return false;
    seen.clear();
    return poll_until(
        [&] {
          auto frame = browser::testing::latest_frame(*source, kPageKey, device, runtime);
          if (frame) {
            seen = "frame " + std::to_string(frame->generation) + " " + std::to_string(frame->width) + "x" +
                   std::to_string(frame->height);
            for (std::uint32_t y : {kTickerY, 540u, kBannerY}) {
              if (auto p = pixel(frame, kX, y)) {
                seen += " y" + std::to_string(y) + "=(" + std::to_string(p->r) + "," + std::to_string(p->g) + "," +
                        std::to_string(p->b) + ")";
              }
            }
          }
          if (!frame) return false;
          for (const auto& [y, colour] : rows) {
            auto p = pixel(frame, kX, y);
            if (!p || !near(*p, colour)) return false;
          }
          for (const auto& [y, colour] : not_rows) {
            auto p = pixel(frame, kX, y);
            if (!p || near(*p, colour)) return false;
          }
          return true;
        },
        std::chrono::seconds(30));
  }

  bool page_exists() {
    return with_state([](MediaStreamManagerState& s) {
      const MediaStream* stream = state::media_stream_of_source(s, state::lower_third_source());
      return stream != nullptr && stream->browser_controller != nullptr;
    });
  }

  gpu::Instance instance;
  gpu::Device device;
  std::string seen;  // the last frame looked at, for the failure message
};

TEST_F(LowerThird, TheStateReachesThePageAndFollowsEachChange) {
  // Text that would break a script spliced together from it.
  ASSERT_TRUE(show(studio::BannerOverlay{"'); </script><b>\"x\"\n", "rgb(200, 16, 32)", "rgb(255, 255, 255)",
                                         "Inter"}));
  ASSERT_TRUE(page_exists());
  EXPECT_EQ(uses()["video:lower-third"], (std::set<std::string>{"lower-third"}));
  EXPECT_TRUE(shows({{kBannerY, kRed}}, {{kTickerY, kBlue}})) << "the banner of the first state; seen " << seen;

  // The page stays; the next state replaces the whole picture.
  auto before = page_source();
  ASSERT_TRUE(show(std::nullopt, studio::TickerOverlay{"news", "rgb(16, 48, 224)", "rgb(255, 255, 255)", "Inter",
                                                       false}));
  EXPECT_EQ(page_source(), before) << "the same page";
  EXPECT_TRUE(shows({{kTickerY, kBlue}}, {{kBannerY, kRed}})) << "the ticker, the banner gone; seen " << seen;

  ASSERT_TRUE(show(studio::BannerOverlay{"b", "rgb(200, 16, 32)", "rgb(0, 0, 0)", "Inter"},
                   studio::TickerOverlay{"t", "rgb(16, 48, 224)", "rgb(0, 0, 0)", "Inter", true}));
  EXPECT_TRUE(shows({{kTickerY, kBlue}, {kBannerY, kRed}})) << "both; seen " << seen;
}

TEST_F(LowerThird, NothingToShowGivesThePageUp) {
  ASSERT_TRUE(show(studio::BannerOverlay{"b", "rgb(200, 16, 32)", "rgb(0, 0, 0)", "Inter"}));
  ASSERT_TRUE(page_exists());
  ASSERT_TRUE(shows({{kBannerY, kRed}})) << seen;

  // An empty state and no state at all both release the page; twice in a row is fine.
  ASSERT_TRUE(sync_with(std::make_shared<studio::OverlayState>()));
  EXPECT_FALSE(page_exists());
  EXPECT_EQ(stream_count(), 0u);
  EXPECT_FALSE(uses().contains("video:lower-third"));
  ASSERT_TRUE(sync_with(nullptr));
  EXPECT_EQ(stream_count(), 0u);

  // Something to show again: a new page, the state in it from the start.
  ASSERT_TRUE(show(std::nullopt, studio::TickerOverlay{"t", "rgb(16, 48, 224)", "rgb(0, 0, 0)", "Inter", false}));
  ASSERT_TRUE(page_exists());
  EXPECT_TRUE(shows({{kTickerY, kBlue}}, {{kBannerY, kRed}})) << seen;
}

}  // namespace
}  // namespace shared_lib::media_stream::testing
