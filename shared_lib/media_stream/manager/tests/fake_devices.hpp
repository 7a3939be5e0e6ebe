// A device provider of the tests' own, standing in for the camera and microphone providers:
// its devices make live test sources (a solid-colour picture, a sine tone) and are plugged,
// unplugged and changed on demand. Past gst_device_create_element every provider is alike.
#pragma once

#include <gst/gst.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace shared_lib::media_stream::testing {

struct FakeDevice {
  std::string name;
  std::string klass;   // "Video/Source", "Audio/Source"
  std::string caps;    // device caps
  std::string props;   // device properties (empty: none)
  std::string source;  // the launch description of the element it makes
  // Called each time the device's element is made, before it is handed over: a device that is
  // slow to open blocks here, on whichever thread opens it (none: opens at once).
  std::function<void()> on_open;
};

// Registers the provider "qvfakedeviceprovider" (once per process).
void register_fake_device_provider();
// The devices of a newly started provider; clears what earlier tests plugged.
void set_fake_devices(std::vector<FakeDevice> devices);
// Reported to every started provider.
void plug_fake_device(const FakeDevice& device);
bool unplug_fake_device(const std::string& name);
bool change_fake_device(const std::string& name, const FakeDevice& changed);

// A camera of 640x480 and 320x240 YUY2 at 30/1 whose picture is one colour (ARGB).
inline FakeDevice fake_camera(std::string name, std::string path, unsigned argb = 0xff00ff00) {
  return {std::move(name), "Video/Source",
          "video/x-raw, format=(string)YUY2, width=(int)640, height=(int)480, framerate=(fraction)30/1; "
          "video/x-raw, format=(string)YUY2, width=(int)320, height=(int)240, framerate=(fraction)30/1",
          "props, device.path=(string)" + std::move(path) + ", device.api=(string)v4l2",
          "videotestsrc is-live=true pattern=solid-color foreground-color=" + std::to_string(argb)};
}

// A microphone playing a sine tone.
inline FakeDevice fake_microphone(std::string name, std::string id, double freq = 440) {
  return {std::move(name), "Audio/Source",
          "audio/x-raw, format=(string)S16LE, layout=(string)interleaved, rate=(int)48000, channels=(int)2",
          "props, device.id=(string)" + std::move(id),
          "audiotestsrc is-live=true wave=sine volume=0.3 freq=" + std::to_string(freq)};
}

}  // namespace shared_lib::media_stream::testing
