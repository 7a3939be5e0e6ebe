#include "fake_media_manager.hpp"

#include "shared_lib/media_stream/events/channels.hpp"
#include "shared_lib/media_stream/manager/video_texture.hpp"

#include <algorithm>

namespace graphics_engine::testing {
namespace {

namespace gpu = platform::gpu;
namespace media_stream = shared_lib::media_stream;
namespace mse = media_stream::events::media_state_events;

// Owns everything it uses: it may outlive the object that started it.
boost::asio::awaitable<void> serve(platform::runtime::MpscReceiver<mse::MediaStreamCommand> rx, gpu::Device device,
                                   std::shared_ptr<std::atomic<std::size_t>> requests) {
  for (;;) {
    auto command = co_await rx.receive();
    if (!command) co_return;
    auto* request = std::get_if<mse::RequestVideoTexture>(&*command);
    if (!request) continue;
    ++*requests;
    const auto& source = request->request->source;
    auto size = source.try_size().value_or(std::pair{1u, 1u});
    size = {std::max(size.first, 1u), std::max(size.second, 1u)};  // a texture has at least one texel
    auto reply = std::make_shared<mse::VideoTexture>();
    reply->key = media_stream::MediaTrackKey{source.id(), "", media_stream::MediaStreamSourceType::Devices,
                                             media_stream::MediaTrackKind::Video, std::nullopt};
    reply->texture = std::make_shared<gpu::Texture>(device.create_texture(
        {"fake video " + source.id(), {size.first, size.second, 1}, 1, 1, gpu::TextureFormat::bgra8unorm,
         gpu::TextureUsage::render_attachment | gpu::TextureUsage::texture_binding}));
    reply->width = size.first;
    reply->height = size.second;
    request->reply.send(std::move(reply));
  }
}

}  // namespace

FakeMediaManager::FakeMediaManager(platform::runtime::Runtime& runtime, gpu::Device device) {
  auto [tx, rx] = platform::runtime::unbounded_channel<mse::MediaStreamCommand>();
  handle_.media_stream = tx;
  runtime.spawn(serve(std::move(rx), std::move(device), requests_));
}

}  // namespace graphics_engine::testing
