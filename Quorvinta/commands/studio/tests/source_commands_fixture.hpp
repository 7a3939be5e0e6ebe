// What the tests of the source commands share: the harness with a device manager stand-in that
// answers from a list of devices, the new source and node a command added, and error checks.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Quorvinta/commands/studio/testing/harness.hpp"
#include "shared_lib/errors/invoke_error.hpp"
#include "shared_lib/media_stream/events/channels.hpp"
#include "shared_lib/media_types/media_device.hpp"

namespace Quorvinta::commands::studio::testing {

namespace dme = shared_lib::media_stream::events::device_manager_events;
namespace mt = shared_lib::media_types;
using shared_lib::errors::ErrorCode;

using SourceHarness = StudioHarness;

// The devices the stand-in reports, and which are the defaults.
struct DeviceList {
  std::vector<mt::MediaDevice> devices;
  std::optional<std::string> default_camera;
  std::optional<std::string> default_mic;
  // Runs before a microphone lookup is answered (the command waits for it, holding nothing).
  std::function<void()> on_mic_lookup;
};

inline mt::MediaDevice camera_device(std::string name, std::vector<std::pair<int, int>> sizes, int fps = 30,
                                     mt::DeviceType type = mt::DeviceType::VideoSource) {
  mt::VideoDevice d;
  d.id = name;
  d.name = std::move(name);
  d.device_class = type;
  for (auto [w, h] : sizes) d.caps.push_back({mt::VideoCodec::Raw, std::nullopt, w, h, {fps, 1}});
  return mt::MediaDevice{std::move(d)};
}

inline mt::MediaDevice mic_device(std::string name, int max_rate, int max_channels) {
  mt::AudioDevice d;
  d.id = name;
  d.name = std::move(name);
  d.device_class = mt::DeviceType::AudioSource;
  d.caps.push_back({mt::AudioCodec::Raw, {1, max_channels}, {8000, max_rate}, "S16LE"});
  return mt::MediaDevice{std::move(d)};
}

inline std::optional<mt::MediaDevice> find_device(const DeviceList& list, const std::string& name, mt::DeviceType type) {
  for (const auto& d : list.devices) {
    const std::string& n = d.video() ? d.video()->name : d.audio()->name;
    const mt::DeviceType t = d.video() ? d.video()->device_class : d.audio()->device_class;
    if (n == name && t == type) return d;
  }
  return std::nullopt;
}

inline boost::asio::awaitable<void> answer_device_requests(
    std::shared_ptr<platform::runtime::MpscReceiver<dme::DeviceManagerCommand>> receiver,
    std::shared_ptr<const DeviceList> devices) {
  for (;;) {
    auto next = co_await receiver->receive();
    if (!next) co_return;
    if (auto* get_default = std::get_if<dme::GetDefaultDevice>(&*next)) {
      const auto& name =
          get_default->device_class == mt::DeviceType::VideoSource ? devices->default_camera : devices->default_mic;
      std::optional<dme::DeviceRecord> found;
      if (name) {
        if (auto d = find_device(*devices, *name, get_default->device_class)) {
          found = std::make_shared<const mt::MediaDevice>(*d);
        }
      }
      get_default->reply.send(std::move(found));
    } else if (auto* get_device = std::get_if<dme::GetDevice>(&*next)) {
      if (get_device->device_class == mt::DeviceType::AudioSource && devices->on_mic_lookup) devices->on_mic_lookup();
      if (auto d = find_device(*devices, get_device->id, get_device->device_class)) {
        get_device->reply.send(std::make_shared<const mt::MediaDevice>(*d));
      } else {
        get_device->reply.send(
            shared_lib::errors::ApplicationError::generic(ErrorCode::NotFound, "Device not found"));
      }
    }
  }
}

// Serves the harness's device-manager channel from the list, as the media layer would.
inline void serve_devices(SourceHarness& h, DeviceList list) {
  auto [tx, rx] = platform::runtime::unbounded_channel<dme::DeviceManagerCommand>();
  h.context()->device_manager_sender = std::make_shared<dme::Sender>(std::move(tx));
  auto receiver = std::make_shared<platform::runtime::MpscReceiver<dme::DeviceManagerCommand>>(std::move(rx));
  h.runtime().spawn(answer_device_requests(std::move(receiver), std::make_shared<const DeviceList>(std::move(list))));
}

// The sources and nodes in `after` that `before` does not have (static maps).
struct Added {
  std::vector<sl::Source> sources;
  std::vector<sl::Node> nodes;
};
inline Added added(const sl::StudioState& before, const sl::StudioState& after) {
  Added out;
  for (const auto& [id, s] : after.graph.sources)
    if (!before.graph.sources.contains(id)) out.sources.push_back(s);
  for (const auto& [id, n] : after.graph.nodes)
    if (!before.graph.nodes.contains(id)) out.nodes.push_back(n);
  return out;
}

// The reply is the application error of that kind, message and id.
inline void expect_error(const platform::shell::Reply& reply, const char* code, const char* message,
                         std::optional<std::string> id = std::nullopt) {
  ASSERT_FALSE(reply.ok);
  const std::string text = reply.value.dump();
  EXPECT_THAT(text, ::testing::HasSubstr(std::string("\"errorCode\":\"") + code + "\"")) << text;
  EXPECT_THAT(text, ::testing::HasSubstr(std::string("\"message\":\"") + message + "\"")) << text;
  if (id) {
    EXPECT_THAT(text, ::testing::HasSubstr("\"id\":\"" + *id + "\"")) << text;
  }
}

// Nothing of the call reached the document, the pages or the other clients.
inline void expect_untouched(StudioHarness& h, const sl::StudioState& before) {
  EXPECT_EQ(document_json(h.document()), document_json(before));
  EXPECT_TRUE(h.events().empty());
  for (const auto& r : h.records()) {
    if (!r.get_if<sl::StateChange::AddClient>()) ADD_FAILURE() << "sent: " << platform::json::to_value(r).dump();
  }
}

// The edit records the commands sent, once there are `n` (the link's join sends this client's
// AddClient first).
inline std::vector<sl::StateChange> command_records(StudioHarness& h, std::size_t n) {
  std::vector<sl::StateChange> out;
  for (auto& r : h.wait_records(n + 1)) {
    if (!r.get_if<sl::StateChange::AddClient>()) out.push_back(std::move(r));
  }
  return out;
}

}  // namespace Quorvinta::commands::studio::testing
