/*
 * Asks the media stream for a video source's GPU texture and turns the reply into a record that
 * can be drawn. The request goes out as a command carrying a reply slot, the coroutine awaits the
 * matching receiver under a timeout, and the answer is then built into a bind group, a quad and
 * its buffers. Sending and building are plain functions, so they can run apart from the wait, but
 * both need the same source, canvas and context. No state is kept here between calls.
 */
#include "graphics_engine/gpu_pipeline/texture.hpp"

#include "graphics_engine/canvas_state.hpp"
#include "graphics_engine/gpu_pipeline/pipelines.hpp"
#include "platform/log/log.hpp"

namespace graphics_engine::gpu_pipeline::texture {

namespace {

spdlog::logger& logger() { return platform::log::get("graphics_engine::gpu_pipeline::texture"); }

namespace events = shared_lib::media_stream::events;
using shared_lib::errors::ApplicationError;
using shared_lib::errors::ErrorCode;
using shared_lib::media_stream::MediaStreamSourceType;
using shared_lib::studio::SourceKind;

// The source type is read from the track in the media reply, while the canvas and source id come
// from the caller. The id test excludes one source by name, whatever its type.
bool wants_texture_stream(const CanvasKey& canvas_key, const shared_lib::media_stream::MediaTrackKey& track,
                          const std::string& source_id) {
  if (canvas_key.canvas_id != kMainCanvas) return false;
  if (track.source_type == MediaStreamSourceType::Browser || track.source_type == MediaStreamSourceType::InboundWebrtc ||
      track.source_type == MediaStreamSourceType::Internal) {
    return false;
  }
  return source_id != "lower-third";
}

}  // namespace

// Also the gate for request_video_texture: a kind outside these four is refused before a command
// is sent.
bool has_video_texture(SourceKind kind) {
  return kind == SourceKind::Browser || kind == SourceKind::Devices || kind == SourceKind::File ||
         kind == SourceKind::Screen;
}

Result<VideoTextureReceiver> request_video_texture(const shared_lib::studio::Source& source,
                                                   const CanvasKey& canvas_key, const MediaEventsHandle& media_events,
                                                   const VideoTextureContext& context) {
  if (!has_video_texture(source.kind())) {
    return ApplicationError::graphics(ErrorCode::InvalidType, "Unsupported source type for video texture creation");
  }
  // Canvas and device are part of the key, so the same source on another canvas or device makes a
  // different request.
  VideoTextureKey key{canvas_key, source.id(), context.device_id};
  auto request = std::make_shared<events::media_state_events::VideoTextureRequest>(
      events::media_state_events::VideoTextureRequest{key, source, context.device, context.queue});
  if (!media_events.media_stream) {
    return ApplicationError::generic(ErrorCode::Error, events::media_state_events::kTexts.error);
  }
  // The slot travels inside the command and the receiver stays with the caller; the two ends are
  // joined only by this pair.
  auto [slot, receiver] = events::reply_slot<std::shared_ptr<events::media_state_events::VideoTexture>>();
  auto pushed = events::push(*media_events.media_stream,
                             events::media_state_events::MediaStreamCommand{
                                 events::media_state_events::RequestVideoTexture{request, std::move(slot)}},
                             events::media_state_events::kTexts);
  if (!pushed) return std::move(pushed).error();
  return std::move(receiver);
}

Result<SourceTexture> video_texture_record(VideoTextureAnswer answer, const shared_lib::studio::Source& source,
                                           const CanvasKey& canvas_key, const MediaEventsHandle& media_events,
                                           const VideoTextureContext& context) {
  const std::string source_id = source.id();
  if (!answer) return std::move(answer).error();
  const auto info = *answer;
  // A reply can be empty at two levels, a null record or a record without a texture, and both must
  // be ruled out before the dereferences below.
  if (!info || !info->texture) {
    return ApplicationError::graphics(ErrorCode::Error, "Video texture reply without a texture", source_id);
  }

  logger().debug("Created texture for video source {}: width={}, height={} on canvas {}", source_id, info->width,
                 info->height, debug_text(canvas_key));

  SourceTexture record;
  record.id = source_id;
  record.texture = *info->texture;
  record.bind_group = canvas_state::create_texture_bind_group(
      source_id, record.texture.create_view(), create_source_sampler(context.device), context.device,
      context.texture_layout);
  // The quad starts at the texture's own pixel size: a 1280 by 720 reply gives quad_vertices(1280,
  // 720). Both buffers and the depth step derive from these vertices, so they come after.
  record.vertices = quad_vertices(static_cast<float>(info->width), static_cast<float>(info->height));
  record.vertex_buffer = canvas_state::create_vertex_buffer(source_id, context.device, record.vertices);
  record.index_buffer = canvas_state::create_index_buffer(source_id, context.device, record.vertices.size());
  record.width = info->width;
  record.height = info->height;
  record.depth_step = depth_step_of(record.vertices);
  record.rebuild_quad = true;

  if (wants_texture_stream(canvas_key, info->key, source_id)) {
    logger().debug("Creating texture stream for source {} on canvas {}", source_id, canvas_key.canvas_id);
    // Without an internal channel the stream is skipped and the record is still returned; drawing
    // does not depend on it.
    if (media_events.internal) {
      // The message gets its own shared device and queue handles and shares the texture, so it
      // does not refer to this call's context. A missing stream id is sent as an empty string.
      events::internal_events::send(
          *media_events.internal,
          events::internal_events::CreateTextureStream{info->key, source.stream_id().value_or(""), true, info->texture,
                                                       std::make_shared<gpu::Device>(context.device),
                                                       std::make_shared<gpu::Queue>(context.queue)});
    }
  }
  return record;
}

// The parameters are taken by value because the coroutine suspends: references to a caller's
// temporaries could dangle by the time the reply arrives.
boost::asio::awaitable<Result<SourceTexture>> create_video_texture(shared_lib::studio::Source source,
                                                                   CanvasKey canvas_key,
                                                                   MediaEventsHandle media_events,
                                                                   VideoTextureContext context) {
  auto receiver = request_video_texture(source, canvas_key, media_events, context);
  if (!receiver) co_return std::move(receiver).error();
  auto receiving = shared_lib::errors::events::receive_within<
      std::shared_ptr<events::media_state_events::VideoTexture>>(std::move(*receiver), {context.timeout, context.clock});
  VideoTextureAnswer answer = co_await std::move(receiving);
  // Only a timeout is reworded, to add the source id. Any other error passes unchanged through
  // video_texture_record, which returns it before building anything.
  if (!answer && answer.error().variant() == ApplicationError::Variant::Generic &&
      answer.error().inner().error_code == ErrorCode::Timeout) {
    co_return ApplicationError::graphics(ErrorCode::Timeout, "Timed out waiting for video texture", source.id());
  }
  co_return video_texture_record(std::move(answer), source, canvas_key, media_events, context);
}

}  // namespace graphics_engine::gpu_pipeline::texture
