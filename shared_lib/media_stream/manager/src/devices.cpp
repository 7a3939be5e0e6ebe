// Device watching, device events and device queries.
#include <map>

#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "shared_lib/gst/video/bridge/gst_texture_source.hpp"
#include "shared_lib/media_stream/default_endpoint.hpp"
#include "shared_lib/media_stream/device_discovery.hpp"
#include "shared_lib/media_stream/manager/operations.hpp"
#include "shared_lib/utils/debug_described.hpp"
#include "shared_lib/errors/report.hpp"

namespace shared_lib::media_stream {

using errors::ApplicationError;
using errors::ErrorCode;
using media_types::DeviceType;
using media_types::MediaDevice;
using media_types::SerializableMediaDevice;
using utils::debug::to_debug;
namespace ev = events;
namespace dme = events::device_manager_events;
namespace ie = events::internal_events;

namespace {

constexpr std::string_view kMonitorTarget =
    "shared_lib::media_stream::manager::devices::monitor_task::gst_monitor";

spdlog::logger& state_logger() { return platform::log::get(state::kLogTarget); }

}  // namespace

// ---- listing and descriptions ----

namespace devices {

std::vector<MediaDevice> list_devices(GstDeviceMonitor* monitor) {
  std::vector<MediaDevice> out;
  std::unordered_map<std::string, std::size_t> by_dedupe;
  GList* list = gst_device_monitor_get_devices(monitor);
  for (GList* node = list; node; node = node->next) {
    auto made = media_stream::devices::media_device_from_gst(GST_DEVICE(node->data));
    if (!made) {  // such a device is not listed
      shared_lib::errors::log_error(platform::log::get("shared_lib::media_stream::manager::devices"), spdlog::level::warn,
                                    "unusable device", "A device is not listed", made.error());
      continue;
    }
    const std::string dedupe = dedupe_id(*made);
    auto found = by_dedupe.find(dedupe);
    if (found == by_dedupe.end()) {
      by_dedupe.emplace(dedupe, out.size());
      out.push_back(std::move(*made));
    } else if (!(media_stream::device_api(out[found->second]) > media_stream::device_api(*made))) {
      out[found->second] = std::move(*made);
    }
  }
  g_list_free(list);  // each device's reference went to its record
  return out;
}

SerializableMediaDevice to_serializable(const MediaDevice& device) {
  SerializableMediaDevice out;
  out.name = device_name(device);
  out.type = device_type(device);
  out.id = device.id();
  out.dedupe_id = dedupe_id(device);
  out.api = media_stream::device_api(device);
  if (const auto* audio = device.audio()) {
    out.audio_caps.emplace();
    for (const auto& cap : audio->caps) {
      if (cap.mimetype == media_types::AudioCodec::Raw) out.audio_caps->insert(cap);
    }
    out.is_loopback = audio->is_loopback;
  } else {
    out.video_caps.emplace();
    for (const auto& cap : device.video()->caps) {
      if (cap.mimetype == media_types::VideoCodec::Raw && cap.width > 0 && cap.height > 0) {
        out.video_caps->insert(cap);
      }
    }
  }
  return out;
}

std::optional<MediaDevice> default_device(GstDeviceMonitor* monitor, DeviceType type) {
  std::string key, friendly;
  if (type == DeviceType::AudioSource || type == DeviceType::AudioSink) {
    auto endpoint = default_audio_endpoint(type == DeviceType::AudioSource ? 1 : 0);
    if (!endpoint) return std::nullopt;
    key = endpoint->id;
    friendly = endpoint->friendly_name;
  } else if (type == DeviceType::VideoSource) {
    for (auto& device : list_devices(monitor)) {
      if (device_type(device) == DeviceType::VideoSource) return device;
    }
    state_logger().error("Failed to get default video device");
    return std::nullopt;
  } else {
    state_logger().error("Unsupported device class");
    return std::nullopt;
  }
  for (auto& device : list_devices(monitor)) {
    if (dedupe_id(device) == key || device.id() == key || device_name(device) == friendly) {
      return device;
    }
  }
  return std::nullopt;
}

std::string device_manager_event_text(std::string_view kind, const platform::json::Value& content) {
  platform::json::Value::Object object;
  object.insert_or_assign(std::string(kind), content);
  object.insert_or_assign("type", platform::json::Value(std::string(kind)));
  return platform::json::to_text(platform::json::Value(std::move(object)));
}

Result<void> emit_device_manager_event(studio::EventSink* app, std::string_view kind,
                                       const platform::json::Value& content) {
  if (!app) return {};
  auto sent = app->emit("device_manager_event", device_manager_event_text(kind, content));
  if (!sent) {
    return ApplicationError::device(ErrorCode::Error, "Failed to emit DeviceManagerEvent");
  }
  return {};
}

namespace {

platform::json::Value removed_content(const SerializableMediaDevice& device,
                                      const std::set<std::string>& source_ids) {
  platform::json::Value::Object object;
  object.insert_or_assign("device", platform::json::to_value(device));
  object.insert_or_assign("error", platform::json::Value("deviceRemovedError"));
  platform::json::Value::Array ids;
  for (const auto& id : source_ids) ids.emplace_back(id);
  object.insert_or_assign("sourceIds", platform::json::Value(std::move(ids)));
  return platform::json::Value(std::move(object));
}

// Takes the message's device (a reference of its own) as a record.
Result<MediaDevice> parse_device(GstMessage* message, bool changed_previous = false) {
  GstDevice* device = nullptr;
  GstDevice* previous = nullptr;
  switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_DEVICE_ADDED:
      gst_message_parse_device_added(message, &device);
      break;
    case GST_MESSAGE_DEVICE_REMOVED:
      gst_message_parse_device_removed(message, &device);
      break;
    default:
      gst_message_parse_device_changed(message, &device, &previous);
      if (changed_previous) std::swap(device, previous);
      if (previous) gst_object_unref(previous);
      break;
  }
  return media_stream::devices::media_device_from_gst(device);
}

void remove_device(MediaStreamManagerState& state, const MediaDevice& device,
                   std::set<std::string>& affected) {
  const bool audio = device.audio() != nullptr;
  for (const auto& [key, tracked] : state.stream_map.device_tracks) {
    if (!same_device(tracked, device)) continue;
    const auto& table = audio ? state.stream_map.audio_tracks : state.stream_map.video_tracks;
    if (auto found = table.find(key); found != table.end()) {
      affected.insert(found->second.source_ids.begin(), found->second.source_ids.end());
    }
  }
  for (const auto& id : affected) {
    stream_map::remove_track_source_ref(state.stream_map, id, MediaTrackKind::Audio);
    stream_map::remove_track_source_ref(state.stream_map, id, MediaTrackKind::Video);
  }
}

}  // namespace

boost::asio::awaitable<Result<void>> handle_device_event(
    GstDeviceMonitor* monitor, application_loop::StateHandle<MediaStreamManagerState> state) {
  gst::BusRef bus = gst::BusRef::adopt(gst_device_monitor_get_bus(monitor));
  while (gst_bus_have_pending(bus.get())) {
    GstMessage* message = gst_bus_pop(bus.get());
    if (!message) break;
    const GstMessageType type = GST_MESSAGE_TYPE(message);
    Result<void> outcome;
    if (type == GST_MESSAGE_DEVICE_ADDED) {
      auto added_device = parse_device(message);
      gst_message_unref(message);
      if (!added_device) co_return std::move(added_device).error();
      auto added_guard = co_await state->write();
      state_logger().debug("Device added: {}", device_tuple(*added_device));
      auto added_described = to_serializable(*added_device);
      ie::emit_app_media_stream_event(added_guard->app.get(), ie::AppMediaStreamEvent{added_described});
      outcome = emit_device_manager_event(added_guard->app.get(), "deviceAdded",
                                          platform::json::to_value(added_described));
    } else if (type == GST_MESSAGE_DEVICE_REMOVED) {
      auto removed_device = parse_device(message);
      gst_message_unref(message);
      if (!removed_device) co_return std::move(removed_device).error();
      auto removed_guard = co_await state->write();
      std::set<std::string> affected;
      remove_device(*removed_guard, *removed_device, affected);
      platform::log::get(stream_map::kLogTarget)
          .debug("Removed {} sources from MediaStreamMap", affected.size());
      state_logger().debug("Device removed: {}, {} sources", device_tuple(*removed_device), affected.size());
      auto removed_described = to_serializable(*removed_device);
      if (!affected.empty()) {
        ie::emit_app_media_stream_event(
            removed_guard->app.get(), ie::DeviceRemovedEvent{removed_described, affected,
                                                     ie::SourceError::DeviceRemovedError});
      }
      outcome = emit_device_manager_event(removed_guard->app.get(), "deviceRemoved",
                                          removed_content(removed_described, affected));
    } else if (type == GST_MESSAGE_DEVICE_CHANGED) {
      auto updated = parse_device(message);
      if (!updated) {
        gst_message_unref(message);
        co_return std::move(updated).error();
      }
      auto previous = parse_device(message, true);
      gst_message_unref(message);
      if (!previous) co_return std::move(previous).error();
      auto changed_guard = co_await state->write();
      state_logger().debug("Device updated: {}", device_tuple(*previous));
      platform::json::Value::Array both{platform::json::to_value(to_serializable(*updated)),
                                        platform::json::to_value(to_serializable(*previous))};
      outcome = emit_device_manager_event(changed_guard->app.get(), "deviceUpdated",
                                          platform::json::Value(std::move(both)));
      if (outcome) platform::log::get(stream_map::kLogTarget).debug("TODO on_device_updated");
    } else {
      platform::log::get(kMonitorTarget)
          .debug("Unhandled DeviceMonitor message: {}", GST_MESSAGE_TYPE_NAME(message));
      gst_message_unref(message);
    }
    if (!outcome) co_return std::move(outcome).error();
  }
  co_return Result<void>{};
}

}  // namespace devices

// ---- the tickable ----

DeviceMonitor::DeviceMonitor(DeviceMonitorHolder monitor, Receiver commands)
    : monitor_(std::move(monitor)),
      commands_(std::make_shared<platform::runtime::RwLock<Receiver>>(std::move(commands))) {}

std::optional<MediaDevice> DeviceMonitor::find(const std::string& name, DeviceType type) const {
  for (auto& device : devices::list_devices(monitor_.get())) {
    if (device_name(device) == name && device_type(device) == type) return device;
  }
  return std::nullopt;
}

namespace {

boost::asio::awaitable<Result<void>> start_and_drain(
    DeviceMonitorHolder monitor, application_loop::StateHandle<MediaStreamManagerState> state) {
  if (!gst_device_monitor_start(monitor.get())) {
    co_return ApplicationError::device(ErrorCode::Error, "Failed to start DeviceMonitor");
  }
  platform::log::get(kMonitorTarget).debug("DeviceMonitor started");
  auto draining = devices::handle_device_event(monitor.get(), std::move(state));
  co_return co_await std::move(draining);
}

boost::asio::awaitable<Result<void>> drain(
    DeviceMonitorHolder monitor, application_loop::StateHandle<MediaStreamManagerState> state) {
  auto draining = devices::handle_device_event(monitor.get(), std::move(state));
  co_return co_await std::move(draining);
}

boost::asio::awaitable<Result<void>> serve_commands(
    DeviceMonitorHolder monitor,
    std::shared_ptr<platform::runtime::RwLock<DeviceMonitor::Receiver>> commands,
    application_loop::StateHandle<MediaStreamManagerState> state) {
  auto receiver = co_await commands->write();
  for (;;) {
    auto received = receiver->try_receive();
    if (!received) break;
    if (auto* get_default = std::get_if<dme::GetDefaultDevice>(&*received)) {
      auto device = devices::default_device(monitor.get(), get_default->device_class);
      std::optional<dme::DeviceRecord> reply;
      if (device) reply = std::make_shared<const MediaDevice>(std::move(*device));
      get_default->reply.send(std::move(reply));
    } else if (auto* get_device = std::get_if<dme::GetDevice>(&*received)) {
      std::optional<MediaDevice> found;
      for (auto& device : devices::list_devices(monitor.get())) {
        if (device_name(device) == get_device->id && device_type(device) == get_device->device_class) {
          found = std::move(device);
          break;
        }
      }
      if (found) {
        get_device->reply.send(std::make_shared<const MediaDevice>(std::move(*found)));
      } else {
        get_device->reply.send(ApplicationError::generic(ErrorCode::NotFound,
                                                                  "Device not found", get_device->id));
      }
    } else if (auto* get_devices = std::get_if<dme::GetDevices>(&*received)) {
      auto read = co_await state->read();
      auto listed = devices::list_devices(monitor.get());
      std::map<DeviceType, std::string> defaults;
      for (DeviceType type : {DeviceType::AudioSink, DeviceType::AudioSource, DeviceType::VideoSource}) {
        if (auto found = devices::default_device(monitor.get(), type)) defaults[type] = found->id();
      }
      std::set<std::string> in_use;
      for (const auto& [key, device] : read->stream_map.device_tracks) in_use.insert(device.id());
      std::vector<SerializableMediaDevice> out;
      for (const auto& device : listed) {
        auto described = devices::to_serializable(device);
        if (get_devices->device_class) {
          if (described.type != *get_devices->device_class) continue;
          if (auto d = defaults.find(described.type); d != defaults.end() && d->second == described.id) {
            described.is_default = true;
          }
        }
        if (get_devices->in_use && in_use.contains(described.id) != *get_devices->in_use) continue;
        out.push_back(std::move(described));
      }
      get_devices->reply.send(std::move(out));
    }
  }
  co_return Result<void>{};
}

}  // namespace

DeviceMonitor::Hook DeviceMonitor::on_register(application_loop::StateHandle<MediaStreamManagerState> state,
                                               application_loop::RuntimeHandle) {
  return start_and_drain(monitor_, std::move(state));
}

DeviceMonitor::Hook DeviceMonitor::tick(application_loop::Duration,
                                        application_loop::StateHandle<MediaStreamManagerState> state) {
  return drain(monitor_, std::move(state));
}

DeviceMonitor::Hook DeviceMonitor::post_tick(application_loop::Duration,
                                             application_loop::StateHandle<MediaStreamManagerState> state) {
  return serve_commands(monitor_, commands_, std::move(state));
}

// ---- look-ups and video device tracks ----

namespace state {

boost::asio::awaitable<Result<MediaDevice>> find_device(MediaStreamManagerState& state,
                                                        const std::string& name, DeviceType type) {
  for (const auto& [key, device] : state.stream_map.device_tracks) {
    if (device_name(device) == name && device_type(device) == type) co_return device;
  }
  auto finding = state.tickable("device_monitor");
  auto tickable = co_await std::move(finding);
  if (tickable) {
    if (auto* monitor = (*tickable)->as_any<DeviceMonitor>()) {
      if (auto found = monitor->find(name, type)) co_return std::move(*found);
    }
  } else if (!state.tickables) {
    co_return std::move(tickable).error();
  }
  co_return ApplicationError::generic(ErrorCode::NotFound, "Device not found",
                                      "Name: " + name + ", Class: " + to_debug(type));
}

boost::asio::awaitable<Result<VideoTrack>> video_device_caps(
    application_loop::RuntimeHandle, const std::string& client_id, const MediaDevice& device,
    EmitterPtr emitter, media_types::VideoSettings settings,
    gst::video::settings::TextureSourceBehavior behavior) {
  const DeviceType type = device_type(device);
  if (type != DeviceType::VideoSource && type != DeviceType::DisplaySource) {
    co_return ApplicationError::graphics(ErrorCode::Error,
                                         "unsupported video device class: " + to_debug(type));
  }
  MediaTrackKey key{device_name(device), client_id,
                    type == DeviceType::DisplaySource ? MediaStreamSourceType::Screen
                                                      : MediaStreamSourceType::Devices,
                    MediaTrackKind::Video, std::nullopt};
  auto element = builder::create_device_element(device);
  if (!element) co_return std::move(element).error();
  auto made = gst::video::bridge::create_convert_pipeline(
      key.to_channel_name(), ie::source_resized_events(std::move(emitter)), std::move(*element), settings, behavior);
  if (!made) co_return std::move(made).error();
  auto source = std::make_shared<gst::video::bridge::GstTextureSource>(std::move(*made));
  auto playing = source->activate();
  auto played = co_await std::move(playing);
  if (!played) co_return std::move(played).error();
  co_return VideoTrack{std::move(key), std::move(settings), std::move(source)};
}

}  // namespace state

namespace builder {

Result<gst::ElementRef> create_device_element(const MediaDevice& device) {
  GstDevice* gst_device = device.video() ? device.video()->device.get() : device.audio()->device.get();
  GstElement* element = gst_device ? gst_device_create_element(gst_device, nullptr) : nullptr;
  if (!element) {
    std::string name;
    if (gst_device) {
      gchar* display = gst_device_get_display_name(gst_device);
      name = display ? display : "";
      g_free(display);
    }
    return ApplicationError::generic(ErrorCode::Error, "Failed to create element for device", name);
  }
  return gst::ElementRef::share(element);
}

}  // namespace builder
}  // namespace shared_lib::media_stream
