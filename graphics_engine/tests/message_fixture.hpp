// The message tests' engine state on llvmpipe: GPU resources, the real queue with its handler,
// an asset context whose service nothing listens on, and a main canvas with its own studio.
#pragma once

#include "fixture.hpp"

#include "../../textbrush/tests/font_config.hpp"
#include "graphics_engine/gpu_pipeline/pipelines.hpp"
#include "graphics_engine/graphics_engine_state/frame.hpp"
#include "graphics_engine/graphics_engine_state/messages.hpp"
#include "graphics_engine/source_textures.hpp"
#include "platform/runtime/runtime.hpp"
#include "shared_lib/errors/events.hpp"

#include <filesystem>
#include <unistd.h>

namespace graphics_engine::testing {

using shared_lib::errors::ErrorCode;

class AssetMessagesTest : public GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    if (HasFatalFailure()) return;
    textbrush::testing::use_test_fonts();
    runtime_.start();
    dir_ = std::filesystem::temp_directory_path() / ("asset_messages_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    auto assets = std::make_shared<assets::AssetContext>();
    assets->assets_dir = dir_ / "cache";
    assets->blocking_pool = &runtime_.blocking_pool();
    assets->service_host = "127.0.0.1:9";  // nothing listens: a request would fail
    assets->auth_token_provider = [] { return shared_lib::Result<std::string>(std::string("token")); };
    state_.assets = assets;
    state_.font_system = fonts();
    layouts_ = gpu_pipeline::create_bind_group_layouts(device_);
    state_.gpu = GpuResources{device_, queue_, adapter_, layouts_.texture, layouts_};
    auto [sender, receiver] = graphics_channel();
    sender_.emplace(std::move(sender));
    state_.message_receiver = receiver;
    add_main_canvas(state_);
  }
  // A task the handler started (an image on its way, the asset sync of a change set) may still
  // have a file job queued on the blocking pool: the pool is run dry before the directory goes,
  // so nothing writes into it afterwards.
  void TearDown() override {
    const auto outcome = runtime_.shut_down_until(std::chrono::steady_clock::now() + std::chrono::seconds(30));
    EXPECT_TRUE(outcome.all_ended()) << "the runtime's threads did not end";
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // One brush for the whole program: the fonts are read once.
  static source_textures::SharedFontSystem fonts() {
    static auto slot = std::make_shared<source_textures::FontSystemSlot>();
    return slot;
  }

  // Pushes the message built around a fresh reply slot, runs the handler once, and waits for
  // the answer (a task may give it after the handler returned).
  template <typename T, typename M>
  Result<T> ask(M message) {
    auto [tx, rx] = platform::runtime::oneshot<Result<T>>();
    message.reply = std::move(tx);
    EXPECT_FALSE(sender_->try_send({std::move(message)}));
    runtime_.block_on(message_handler(state_, context_));
    return runtime_.block_on(shared_lib::errors::events::receive_notification(std::move(rx)));
  }

  CanvasState& main() { return *main_canvas(state_); }
  studio::StudioState& doc() { return **main().studio->try_write(); }

  platform::runtime::Runtime runtime_{{1, 1, "asset_messages"}};
  std::filesystem::path dir_;
  BindGroupLayouts layouts_;
  GraphicsEngineState state_;
  MessageHandlerContext context_;
  std::optional<GraphicsSender> sender_;
};

template <typename T>
inline ::testing::AssertionResult fails_with(const Result<T>& result, ErrorCode code, const std::string& message) {
  if (result) return ::testing::AssertionFailure() << "succeeded";
  const auto& e = result.error();
  if (e.inner().error_code != code || e.inner().message != message) {
    return ::testing::AssertionFailure() << "failed with \"" << e.inner().message << "\"";
  }
  return ::testing::AssertionSuccess();
}

inline studio::Source green_shape(const std::string& id, std::uint32_t w, std::uint32_t h) {
  return shape(id, w, h, {0, 1, 0, 1});
}

}  // namespace graphics_engine::testing
