// The main window on a private X server: the compositor's picture shows through the transparent
// page, an unchanged picture is not painted again, the window's resizes reach the compositor, and a configuration without "main" ends the
// start-up with its message.

#include "graphics_engine/canvas_state.hpp"
#include "graphics_engine/gpu_pipeline/pipelines.hpp"
#include "graphics_engine/graphics_engine_state/canvas_draw.hpp"
#include "graphics_engine/graphics_engine_state/frame.hpp"
#include "graphics_engine/graphics_engine_state/start_up.hpp"
#include "graphics_engine/window.hpp"
#include "platform/shell/testing/test_context.hpp"
#include "platform/shell/testing/xvfb.hpp"
#include "shared_lib/errors/events.hpp"
#include "x_probe.hpp"

#include <gtest/gtest.h>

namespace graphics_engine::testing {
namespace {

namespace studio = shared_lib::studio;
using platform::shell::testing::wait_until;

TEST(MainWindow, ShowsTheCompositorsRedSquareThroughThePage) {
  platform::shell::testing::Xvfb x;
  ASSERT_TRUE(x.ok()) << x.error();
  auto [sender, receiver] = graphics_channel();
  std::mutex sender_mutex;
  platform::shell::testing::RunningShell shell(true, nullptr, "", [&](platform::shell::Shell& s) {
    s.on_window_event([&](platform::shell::Shell&, std::string_view label, const platform::shell::WindowEvent& event) {
      std::lock_guard lock(sender_mutex);
      window::handle_window_event(sender, label, event);
    });
    s.on_setup([](platform::shell::Shell& app) {
      window::WindowDescription description;
      description.theme = window::theme_from_mode("system");
      EXPECT_EQ(GraphicsEngine::create_main_window(app, description), "main");
    });
  });
  ASSERT_TRUE(wait_until(
      [&] {
        const auto labels = shell.shell().window_labels();
        return std::find(labels.begin(), labels.end(), "main") != labels.end();
      },
      std::chrono::seconds(30)));

  StartUpConfig config;
  config.window_config = shell.shell().config().windows.at(0);
  config.app = &shell.shell();
  config.studio = std::make_shared<platform::runtime::RwLock<studio::StudioState>>();
  config.message_receiver = receiver;
  config.frame_sink = window::surface_frame_sink(shell.shell(), "main");
  auto started = shell.runtime().block_on(GraphicsEngine::create(std::move(config)));
  ASSERT_TRUE(started) << started.error().to_string();
  StartedEngine& e = *started;
  {
    GraphicsEngineState& state = **e.state->try_write();
    CanvasState& main = *main_canvas(state);
    auto& doc = **main.studio->try_write();
    doc.settings.active_scene_id = "A";
    studio::SceneSource scene;
    scene.id = "A";
    scene.width = 1920;
    scene.height = 1080;
    doc.graph.sources.emplace("A", studio::Source{scene});
    studio::ShapeSource square;
    square.id = "S";
    square.width = 540;
    square.height = 540;
    doc.graph.sources.emplace("S", studio::Source{square});
    studio::Node node;
    node.id = "n";
    node.source_id = "S";
    node.parent_source_id = "A";
    node.graphics = studio::GraphicsNodeData{};
    node.graphics->x = 690;
    node.graphics->y = 270;
    doc.graph.nodes.emplace("n", node);
    main.resources["S"] = gpu_pipeline::create_image_quad("S", e.engine->device, e.engine->device.queue(),
                                                          e.engine->layouts.texture, 540, 540, {1, 0, 0});
    canvas_state::insert_uniform(main, "n", "/n",
                                 canvas_state::create_uniform_entry("uniform_buffer_/n", {}, e.engine->device,
                                                                    e.engine->layouts));
    // Where the page's canvas element would put the programme: the whole window.
    main.placement->try_write().value()->current = DomRect{0, 0, 640, 480, 0, 0, 0, 0};
  }
  auto loop = make_engine_loop(e, 30.0);
  shell.runtime().block_on(loop->register_tickable(e.engine));
  ASSERT_TRUE(shell.runtime().block_on(loop->start(false)));

  platform::shell::testing::XProbe probe(x.display());
  ASSERT_TRUE(probe.ok());
  auto xid = shell.runtime().block_on(shell.shell().xid("main"));
  ASSERT_TRUE(xid);
  // The square is the programme's middle: (690..1230, 270..810) of 1920 x 1080, so the
  // window's (230..410, 120..360) of 640 x 480.
  EXPECT_TRUE(wait_until([&] { return probe.pixel(*xid, 320, 300) == 0xff0000u; }, std::chrono::seconds(30)))
      << std::hex << probe.pixel(*xid, 320, 300).value_or(0);
  EXPECT_NE(probe.pixel(*xid, 560, 420), 0xff0000u) << "outside the square";
  // The window's size reached the compositor as its surface size.
  EXPECT_TRUE(wait_until([&] {
    auto pipeline = e.engine->pipeline_state->try_read();
    return pipeline && (*pipeline)->surface_config.width == 640 && (*pipeline)->surface_config.height == 480;
  }));
  // The studio is unchanged: the frames read back from now on are the picture already shown, and
  // the window is not painted again for them (a stray expose may still repaint it once or twice).
  auto passes = [&] { return e.engine->timings->totals().count[static_cast<std::size_t>(FrameStage::readback)]; };
  const auto redraws = shell.shell().surface_redraws("main");
  const auto from = passes();
  ASSERT_TRUE(wait_until([&] { return passes() >= from + 30; }, std::chrono::seconds(60)));
  EXPECT_LE(shell.shell().surface_redraws("main"), redraws + 2);
  // A managed window through the compositor's queue: opened by the shell once per label.
  std::vector<ReplyReceiver<std::string>> replies;
  for (int i = 0; i < 2; ++i) {
    auto [tx, rx] = platform::runtime::oneshot<Result<std::string>>();
    std::lock_guard lock(sender_mutex);
    replies.push_back(sender.send<std::string>(
        {message::CreateManagedWindow{ManagedWindowConfig{"side", "child.html", false, false, false}, ThemeMode::Dark,
                                      std::move(tx)}},
        std::move(rx)));
  }
  for (auto& reply : replies) {
    auto label = shell.runtime().block_on(shared_lib::errors::events::receive_notification(std::move(reply)));
    ASSERT_TRUE(label) << label.error().to_string();
    EXPECT_EQ(*label, "side");
  }
  auto container = shell.runtime().block_on(shell.shell().geometry("window-side-ui"));
  EXPECT_TRUE(container) << container.error().message();
  shell.runtime().block_on(loop->stop());
  EXPECT_EQ((*e.state->try_read())->managed_windows->try_read().value()->size(), 1u);
}

// A shell whose configuration has no window "main", asked for the main window. It runs in the
// death test's child, which ends without unwinding: the parent removes the directory it uses.
void create_without_main_config(const std::filesystem::path& dir) {
  platform::runtime::Runtime runtime{{1, 1, "no-main"}};
  runtime.start();
  const std::string assets = platform::shell::testing::test_assets();
  platform::shell::Shell::Options options;
  options.runtime = &runtime;
  options.display = false;
  options.context = platform::shell::Context{
      R"({"productName":"Quorvinta","version":"0.0.1-test","identifier":"com.quorvinta.test",)"
      R"("windows":[{"label":"panel-side","url":"index.html","title":"side","width":320,"height":200}]})",
      assets};
  options.dirs = platform::shell::AppDirs::under(dir);
  platform::shell::Shell app(std::move(options));
  GraphicsEngine::create_main_window(app, std::nullopt);
}

TEST(MainWindowDeathTest, AConfigurationWithoutMainEndsStartUp) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Not a directory of the test's own: the child runs this body again, from its start.
  const auto dir = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "main-window-death-test";
  EXPECT_EXIT(create_without_main_config(dir), ::testing::ExitedWithCode(1), "Window config not found");
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

}  // namespace
}  // namespace graphics_engine::testing
