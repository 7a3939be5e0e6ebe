/*
 * A coroutine on the runtime receives media commands and answers each texture request with a new
 * texture, or parks it while its source is held. Tests steer that coroutine from their own thread
 * through hold and release. Both sides own the same shared state, and its mutex covers the
 * counter, the held ids and the parked requests. Textures are made and replies sent outside the
 * lock.
 */
#include "fake_media_manager.hpp"

#include "shared_lib/media_stream/events/channels.hpp"
#include "shared_lib/media_stream/manager/video_texture.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace graphics_engine::testing {

namespace gpu = platform::gpu;
namespace media_stream = shared_lib::media_stream;
namespace mse = media_stream::events::media_state_events;

// The device is set before the coroutine is spawned and only read afterwards, so it needs no lock.
struct FakeMediaManager::Shared {
  gpu::Device device;
  std::mutex mutex;
  std::size_t requests = 0;                                  // guarded by mutex
  std::set<std::string> held_sources;                        // guarded by mutex
  std::map<std::string, std::vector<mse::RequestVideoTexture>> held;  // guarded by mutex
};

namespace {

void answer(const gpu::Device& device, mse::RequestVideoTexture& request) {
  const auto& source = request.request->source;
  // A source without a size gets 1 x 1, and a zero side is raised on its own: 0 x 720 becomes 1 x
  // 720.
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
  request.reply.send(std::move(reply));
}

// Owns everything it uses: it may outlive the object that started it.
boost::asio::awaitable<void> serve(platform::runtime::MpscReceiver<mse::MediaStreamCommand> rx,
                                   std::shared_ptr<FakeMediaManager::Shared> shared) {
  for (;;) {
    auto command = co_await rx.receive();
    // An empty receive means the channel is closed, which ends the coroutine.
    if (!command) co_return;
    auto* request = std::get_if<mse::RequestVideoTexture>(&*command);
    // Other kinds of command are dropped without being counted or answered.
    if (!request) continue;
    {
      std::lock_guard lock(shared->mutex);
      ++shared->requests;
      const std::string id = request->request->source.id();
      // Looking up the id and parking the request share one lock with the count. Otherwise a
      // release could run in between, and the request would be parked after it and stay
      // unanswered.
      if (shared->held_sources.contains(id)) {
        shared->held[id].push_back(std::move(*request));
        continue;
      }
    }
    answer(shared->device, *request);
  }
}

}  // namespace

FakeMediaManager::FakeMediaManager(platform::runtime::Runtime& runtime, gpu::Device device)
    : shared_(std::make_shared<Shared>()) {
  shared_->device = std::move(device);
  auto [tx, rx] = platform::runtime::unbounded_channel<mse::MediaStreamCommand>();
  handle_.media_stream = tx;
  runtime.spawn(serve(std::move(rx), shared_));
}

std::size_t FakeMediaManager::requests() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->requests;
}

void FakeMediaManager::hold(const std::string& source_id) {
  std::lock_guard lock(shared_->mutex);
  // Holds don't nest: the ids form a set, so one release ends any number of holds.
  shared_->held_sources.insert(source_id);
}

std::size_t FakeMediaManager::release(const std::string& source_id) {
  // The parked requests are moved out under the lock and answered after it, in order of arrival. A
  // source with nothing parked gives 0.
  std::vector<mse::RequestVideoTexture> waiting;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->held_sources.erase(source_id);
    if (auto it = shared_->held.find(source_id); it != shared_->held.end()) {
      waiting = std::move(it->second);
      shared_->held.erase(it);
    }
  }
  for (auto& request : waiting) answer(shared_->device, request);
  return waiting.size();
}

}  // namespace graphics_engine::testing
