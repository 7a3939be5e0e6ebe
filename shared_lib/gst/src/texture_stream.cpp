/*
 * Feeds an appsrc with the newest texture frame whenever it asks for data. A producer stores
 * frames through publish, and the need-data callback takes a reference to the stored one and
 * pushes it. A frame replaced before the next request is skipped, and an unchanged one can be
 * pushed again.
 */
#include "shared_lib/gst/video/texture_stream.hpp"

namespace shared_lib::gst::video {

TextureFrames::~TextureFrames() {
  if (latest_) gst_buffer_unref(latest_);
}

void TextureFrames::publish(GstBuffer* frame) {
  GstBuffer* previous = nullptr;
  {
    std::lock_guard lock(mutex_);
    previous = std::exchange(latest_, frame);
  }
  // Released after the lock is gone, since a last unref runs the buffer's free code and readers
  // would wait for it.
  if (previous) gst_buffer_unref(previous);
}

GstBuffer* TextureFrames::latest() const {
  std::lock_guard lock(mutex_);
  return latest_ ? gst_buffer_ref(latest_) : nullptr;
}

TextureStreamResources resolve_resources(std::shared_ptr<TextureFrames> texture) {
  return TextureStreamResources{std::move(texture)};
}

GstCaps* texture_caps(const TextureStreamResources& resources, int framerate) {
  const auto& frames = *resources.texture;
  const char* format = frames.format() == media_types::PixelFormat::Bgra ? "BGRA" : "RGBA";
  return gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, format, "width", G_TYPE_INT,
                             gint(frames.width()), "height", G_TYPE_INT, gint(frames.height()),
                             "framerate", GST_TYPE_FRACTION, framerate, 1, nullptr);
}

void push_texture(GstAppSrc* appsrc, const TextureStreamResources& resources) {
  if (!resources.texture) return;
  // The push takes over the reference that latest() added, so there is no unref here.
  if (GstBuffer* frame = resources.texture->latest()) gst_app_src_push_buffer(appsrc, frame);
}

Result<void> install_need_data(TextureStream& stream) {
  // Owned by the callbacks: the copy keeps the texture alive until appsrc drops them and runs the
  // deleter.
  auto* copy = new TextureStreamResources(stream.resources);
  GstAppSrcCallbacks callbacks{};
  callbacks.need_data = [](GstAppSrc* appsrc, guint, gpointer data) {
    push_texture(appsrc, *static_cast<TextureStreamResources*>(data));
  };
  gst_app_src_set_callbacks(GST_APP_SRC(stream.appsrc.get()), &callbacks, copy,
                            [](gpointer data) { delete static_cast<TextureStreamResources*>(data); });
  return {};
}

}  // namespace shared_lib::gst::video
