// Texture sources whose frames come from a media pipeline (GstTextureSource) or from their
// owner (ExternalTextureSource). Frames reach the compositor's texture through the source's
// FrameSlot: the render thread uploads the newest one in `gpu_interop::upload_pending`.
//
// Threading: GstTextureSource's frame handler runs on its appsink's streaming thread and never
// blocks: it takes the source's mutex briefly and never touches the GPU.
#pragma once

#include <gst/app/gstappsink.h>

#include "shared_lib/gst/gobject_ptr.hpp"
#include "shared_lib/gst/video/bridge/texture_source.hpp"
#include "shared_lib/gst/video/settings.hpp"

namespace shared_lib::gst::video::bridge {

using video::settings::TextureSourceBehavior;

class GstTextureSource final : public TextureSource {
 public:
  // The pipeline "<name>::d3d-pipeline", left in Null:
  //   Static, MediaDriven  source ! queue ! videoconvertscale ! videorate ! appsink
  //   GraphDriven          source ! queue ! videoscale ! videoconvert ! capsfilter ! appsink
  // with the settings' caps (video::settings::to_caps) on the appsink and the
  // capsfilter. Frames of a format with a padding byte (a screen capture's BGRx) reach the
  // texture opaque; real alpha is kept. `source` is the caller's element, in no pipeline yet. A frame rate that is not
  // finite, not above 0 or not below 2^31 is refused (generic InvalidType).
  static Result<GstTextureSource> create(std::string name, ResizeListener on_resize,
                                         ElementRef source, VideoSettings settings,
                                         TextureSourceBehavior behavior);

  boost::asio::awaitable<Result<SourceTexture>> create_texture(VideoTextureKey key, platform::gpu::Device device,
                                                               platform::gpu::Queue queue) override;
  // True when the pipeline's current state is Playing.
  bool is_active() const override;
  boost::asio::awaitable<Result<void>> activate() override;
  boost::asio::awaitable<Result<void>> deactivate() override;
  std::optional<pipeline::GstreamerPipeline> pipeline() const override { return pipeline_; }
  std::unique_ptr<TextureSource> clone_box() const override;
  VideoSettings video_settings() const override { return state_->video_settings(); }
  // GraphDriven only, and only when the settings differ: stores them and sets their caps on
  // the appsink. Static and MediaDriven sources keep theirs.
  boost::asio::awaitable<Result<void>> update_video_settings(VideoSettings settings) override;
  std::string debug_text() const override;

  const std::string& name() const { return state_->name; }
  TextureSourceBehavior behavior() const { return behavior_; }
  GstElement* app_sink() const { return app_sink_.get(); }
  const std::shared_ptr<gpu_interop::FrameSlot>& slot() const { return state_->slot; }

 private:
  GstTextureSource(std::shared_ptr<detail::SourceState> state, pipeline::GstreamerPipeline pipeline,
                   ElementRef app_sink, TextureSourceBehavior behavior)
      : state_(std::move(state)), pipeline_(std::move(pipeline)), app_sink_(std::move(app_sink)),
        behavior_(behavior) {}
  std::shared_ptr<detail::SourceState> state_;
  pipeline::GstreamerPipeline pipeline_;
  ElementRef app_sink_;
  TextureSourceBehavior behavior_;
};

// The convert chain and texture source behind a media element (bridge channels, captures).
Result<GstTextureSource> create_convert_pipeline(std::string name, ResizeListener on_resize,
                                                 ElementRef source, VideoSettings settings,
                                                 TextureSourceBehavior behavior);

// A texture whose frames its owner publishes (the helper process's pages): one texture at the
// frames' size, with the same resize protocol. Always active; settings updates are ignored.
class ExternalTextureSource final : public TextureSource {
 public:
  ExternalTextureSource(std::string name, ResizeListener on_resize, VideoSettings settings);

  // Any thread; never blocks on the GPU.
  void publish(std::shared_ptr<gpu_interop::VideoFrame> frame) { state_->on_frame(std::move(frame)); }

  boost::asio::awaitable<Result<SourceTexture>> create_texture(VideoTextureKey key, platform::gpu::Device device,
                                                               platform::gpu::Queue queue) override;
  bool is_active() const override { return true; }
  boost::asio::awaitable<Result<void>> activate() override;
  boost::asio::awaitable<Result<void>> deactivate() override;
  std::optional<pipeline::GstreamerPipeline> pipeline() const override { return std::nullopt; }
  std::unique_ptr<TextureSource> clone_box() const override;
  VideoSettings video_settings() const override { return state_->video_settings(); }
  boost::asio::awaitable<Result<void>> update_video_settings(VideoSettings settings) override;
  std::string debug_text() const override;

  const std::shared_ptr<gpu_interop::FrameSlot>& slot() const { return state_->slot; }

 private:
  explicit ExternalTextureSource(std::shared_ptr<detail::SourceState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::SourceState> state_;
};

}  // namespace shared_lib::gst::video::bridge
