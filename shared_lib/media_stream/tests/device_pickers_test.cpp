/*
 * Plays the device manager's side of a channel to test how an audio or video device and its
 * settings are picked. Every pick gets a new channel and a one-shot responder on the fixture's
 * runtime; the picker's task receives the sending end and is run to completion before anything is
 * checked. The responder notes the question in a record shared with the test, so a case can check
 * what was asked as well as what came back. Tables of capabilities then fix which capability wins,
 * what applies without constraints, and which error a refusal carries.
 */
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/runtime.hpp"
#include "shared_lib/media_stream/device_pickers.hpp"

namespace shared_lib::media_stream {
namespace {

namespace dm = events::device_manager_events;
using media_types::AudioCodec;
using media_types::AudioConstraints;
using media_types::AudioDevice;
using media_types::AudioDeviceCap;
using media_types::AudioLayout;
using media_types::AudioSettings;
using media_types::DeviceType;
using media_types::MediaDevice;
using media_types::PixelFormat;
using media_types::SampleFormat;
using media_types::VideoCodec;
using media_types::VideoConstraints;
using media_types::VideoDevice;
using media_types::VideoDeviceCap;
using media_types::VideoSettings;

// What the device manager was asked.
struct Asked {
  std::string id;
  // Stays Unknown until a request is noted, a class that no test here expects a picker to ask for.
  DeviceType device_class = DeviceType::Unknown;
};

using Rx = platform::runtime::MpscReceiver<dm::DeviceManagerCommand>;

// The device manager's task: answers one GetDevice with `answer`.
boost::asio::awaitable<void> answer_one(std::shared_ptr<Rx> rx, Result<DeviceRecord> answer,
                                        std::shared_ptr<Asked> asked) {
  auto command = co_await rx->receive();
  // An empty result, or below any command other than GetDevice, ends the task with no reply and
  // leaves `asked` as it was.
  if (!command) co_return;
  auto* get = std::get_if<dm::GetDevice>(&*command);
  if (!get) co_return;
  // Noted before the reply goes out: the reply is what lets the picker finish, and the test reads
  // these fields as soon as it has.
  asked->id = get->id;
  asked->device_class = get->device_class;
  get->reply.send(std::move(answer));
}

// Owns the runtime and the record of the last question. `audio` and `video` differ only in the
// picker they call and the settings type; both go through `pick_with`, so cases within one test
// share the runtime and `asked_` but never a channel.
class DevicePickers : public ::testing::Test {
 protected:
  // Started here because `pick_with` spawns onto the runtime straight away.
  DevicePickers() { runtime_.start(); }

  // Runs `pick` against a device manager that answers with `answer`.
  template <class T, class Pick>
  Result<std::pair<DeviceRecord, T>> pick_with(Result<DeviceRecord> answer, Pick pick) {
    auto [tx, rx] = platform::runtime::unbounded_channel<dm::DeviceManagerCommand>();
    // The responder's coroutine keeps its own copy of this pointer in its frame, so the receiver
    // lives as long as the task does, whichever of the two ends first.
    auto shared_rx = std::make_shared<Rx>(std::move(rx));
    runtime_.spawn(answer_one(shared_rx, std::move(answer), asked_));
    auto task = pick(std::move(tx));
    return runtime_.block_on(std::move(task));
  }

  Result<std::pair<DeviceRecord, AudioSettings>> audio(Result<DeviceRecord> answer,
                                                       std::optional<AudioConstraints> c) {
    // Capturing `c` by reference is enough: `pick_with` calls the lambda and blocks until its task
    // is done, all while this function's parameters are still alive.
    return pick_with<AudioSettings>(std::move(answer), [&](dm::Sender tx) {
      return find_audio_device(std::move(tx), "dev-1", c);
    });
  }
  Result<std::pair<DeviceRecord, VideoSettings>> video(Result<DeviceRecord> answer,
                                                       std::optional<VideoConstraints> c) {
    return pick_with<VideoSettings>(std::move(answer), [&](dm::Sender tx) {
      return find_video_device(std::move(tx), "dev-1", c);
    });
  }

  platform::runtime::Runtime runtime_{{.workers = 1}};
  // Shared with the responder task, which may still hold it when a pick returns. Successive picks
  // in one test overwrite the same record.
  std::shared_ptr<Asked> asked_ = std::make_shared<Asked>();
};

// Takes the rates before the channels, while AudioDeviceCap is filled with channels first. A
// swapped pair would still compile, since all four bounds are plain integers.
AudioDeviceCap acap(AudioCodec codec, std::int32_t rate_min, std::int32_t rate_max,
                    std::int32_t ch_min, std::int32_t ch_max, std::string format = "S16LE") {
  return AudioDeviceCap{codec, {ch_min, ch_max}, {rate_min, rate_max}, std::move(format)};
}

// Builds a record under the id "dev-1", the id both pickers ask for. An empty `caps` gives an
// audio device with nothing to default to.
DeviceRecord microphone(std::vector<AudioDeviceCap> caps) {
  return std::make_shared<MediaDevice>(MediaDevice{AudioDevice{
      "dev-1", "dev-1", "Mic", std::move(caps), {}, false, DeviceType::AudioSource, {}}});
}

DeviceRecord camera(std::vector<VideoDeviceCap> caps) {
  return std::make_shared<MediaDevice>(MediaDevice{VideoDevice{
      "dev-1", "dev-1", "Cam", std::move(caps), std::nullopt, {}, DeviceType::VideoSource, {}}});
}

// Builds the settings a case expects. The fourth value, the layout and the last member are the
// same in every expectation, so a picker that filled them from a capability would fail the
// comparison.
AudioSettings asettings(AudioCodec codec, std::uint32_t rate, std::uint32_t channels,
                        SampleFormat format) {
  return AudioSettings{codec, rate, channels, 0, AudioLayout::Unknown, format, std::nullopt};
}

struct AudioCase {
  std::string name;
  std::vector<AudioDeviceCap> caps;
  std::optional<AudioConstraints> constraints;
  std::optional<AudioSettings> settings;  // none: the error below
  std::string error;
};

TEST_F(DevicePickers, AudioCapabilityChoice) {
  // In the first case 48000 is above the first range's 44100, while the second allows 48000 of
  // 96000 and 2 of 8 channels. In the codec case both Opus entries beat Raw although Raw is listed
  // first, and of the two the earlier wins, hence S16BE and not S24LE. Maxima of -1 come out as 0,
  // not as a huge unsigned number.
  const std::vector<AudioCase> cases = {
      {"the second reaches 48000 Hz and 2 channels",
       {acap(AudioCodec::Raw, 8000, 44100, 1, 2), acap(AudioCodec::Raw, 8000, 96000, 1, 8)},
       AudioConstraints{48000, 2},
       asettings(AudioCodec::Raw, 48000, 2, SampleFormat::S16LE), ""},
      {"without constraints the first capability",
       {acap(AudioCodec::Raw, 44100, 44100, 1, 1), acap(AudioCodec::Raw, 48000, 48000, 2, 2)},
       std::nullopt, asettings(AudioCodec::Raw, 44100, 1, SampleFormat::S16LE), ""},
      {"the highest codec, the earlier on ties",
       {acap(AudioCodec::Raw, 48000, 48000, 2, 2, "F32LE"),
        acap(AudioCodec::Opus, 48000, 48000, 2, 2, "S16BE"),
        acap(AudioCodec::Opus, 48000, 48000, 2, 2, "S24LE")},
       AudioConstraints{48000, 2}, asettings(AudioCodec::Opus, 48000, 2, SampleFormat::S16BE), ""},
      {"a format outside the five is Unknown", {acap(AudioCodec::Raw, 8000, 8000, 1, 1, "U8")},
       std::nullopt, asettings(AudioCodec::Raw, 8000, 1, SampleFormat::Unknown), ""},
      {"a negative maximum is no count", {acap(AudioCodec::Raw, -5, -1, -3, -1)}, std::nullopt,
       asettings(AudioCodec::Raw, 0, 0, SampleFormat::S16LE), ""},
      {"none reaches the request", {acap(AudioCodec::Raw, 8000, 44100, 1, 2)},
       AudioConstraints{48000, 2}, std::nullopt, "No compatible audio device found"},
      // 4294967295 read as 32-bit signed would be -1 and pass every capability.
      {"requests compare in 64 bits", {acap(AudioCodec::Raw, 8000, 48000, 1, 2)},
       AudioConstraints{4294967295u, 4294967295u}, std::nullopt,
       "No compatible audio device found"},
      {"no capability to default to", {}, std::nullopt, std::nullopt,
       "Device does not have default audio settings"},
  };
  for (const auto& c : cases) {
    auto device = microphone(c.caps);
    auto got = audio(device, c.constraints);
    EXPECT_EQ(asked_->id, "dev-1");
    EXPECT_EQ(asked_->device_class, DeviceType::AudioSource);
    if (c.settings) {
      // ASSERT rather than EXPECT, because the lines below dereference the result. A failure here
      // therefore ends the whole table, not just this case.
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(got->first, device) << c.name;
      EXPECT_EQ(got->second, *c.settings) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().inner().message, c.error) << c.name;
    }
  }
}

// The two refusals differ in more than their text: a request that no capability meets is an Audio
// error without a device id, while a device with no capabilities is a Generic NotFound that names
// the device.
TEST_F(DevicePickers, AudioErrorsCarryTheirKinds) {
  auto incompatible = audio(microphone({acap(AudioCodec::Raw, 8000, 8000, 1, 1)}),
                            AudioConstraints{48000, 2});
  ASSERT_FALSE(incompatible);
  EXPECT_EQ(incompatible.error().variant(), errors::ApplicationError::Variant::Audio);
  EXPECT_EQ(incompatible.error().inner().id, std::nullopt);

  auto empty = audio(microphone({}), std::nullopt);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().variant(), errors::ApplicationError::Variant::Generic);
  EXPECT_EQ(empty.error().inner().error_code, errors::ErrorCode::NotFound);
  EXPECT_EQ(empty.error().inner().id, std::optional<std::string>("dev-1"));
}

TEST_F(DevicePickers, WrongKindsAndMissingDevices) {
  auto not_found = errors::ApplicationError::generic(errors::ErrorCode::NotFound, "Device not found",
                                                     "dev-1");
  struct Case {
    std::string name;
    bool audio_picker;
    // A Result, so one table can hold both devices of the wrong kind and the device manager's own
    // error.
    Result<DeviceRecord> answer;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"audio picker on a camera", true, camera({}), "Device is not an audio device"},
      {"video picker on a microphone", false, microphone({}), "Device is not a video device"},
      {"audio picker, unknown id", true, not_found, "Device not found"},
      {"video picker, unknown id", false, not_found, "Device not found"},
  };
  for (const auto& c : cases) {
    // Only a starting value; whichever branch runs replaces it once the pick is known to have
    // failed.
    errors::ApplicationError error = not_found;
    if (c.audio_picker) {
      auto got = audio(c.answer, std::nullopt);
      ASSERT_FALSE(got) << c.name;
      error = got.error();
    } else {
      auto got = video(c.answer, std::nullopt);
      ASSERT_FALSE(got) << c.name;
      error = got.error();
    }
    EXPECT_EQ(error.inner().message, c.error) << c.name;
    EXPECT_EQ(error.inner().id, std::optional<std::string>("dev-1")) << c.name;
    // The message tells the two groups apart. A device of the wrong kind gets a new Generic
    // InvalidType error from the picker, whereas the manager's error must compare equal to the one
    // it sent.
    if (c.error != "Device not found") {
      EXPECT_EQ(error.variant(), errors::ApplicationError::Variant::Generic) << c.name;
      EXPECT_EQ(error.inner().error_code, errors::ErrorCode::InvalidType) << c.name;
    } else {
      EXPECT_EQ(error, not_found) << c.name << ": passed on unchanged";
    }
  }
}

// The frame rate is the fraction `n`/`d`: 30000 and 1001 stand for about 29.97 frames per second.
VideoDeviceCap vcap(VideoCodec codec, std::int32_t w, std::int32_t h, std::int32_t n,
                    std::int32_t d) {
  return VideoDeviceCap{codec, std::string("YUY2"), w, h, {n, d}};
}

// Every expectation has the Bgra pixel format although `vcap` always says YUY2, so the format in
// the settings does not follow the capability's.
VideoSettings vsettings(VideoCodec codec, std::uint32_t w, std::uint32_t h, double rate) {
  return VideoSettings{codec, w, h, rate, 8000, PixelFormat::Bgra, std::nullopt};
}

TEST_F(DevicePickers, VideoCapabilityChoice) {
  struct Case {
    std::string name;
    std::vector<VideoDeviceCap> caps;
    std::optional<VideoConstraints> constraints;
    std::optional<VideoSettings> settings;
    std::string error;
  };
  // With equal sizes and rates, H264 is taken over the Raw entry listed before it. A rate of
  // 30000/1001 is about 29.97 and does not satisfy a request for 30. A rate of 0/0 has to give 0
  // rather than a NaN. A request of 4294967295 would turn into -1 in 32 signed bits and then match
  // the open size's -1; the comparison must refuse it.
  const std::vector<Case> cases = {
      {"with constraints as compatible_video_caps",
       {vcap(VideoCodec::Raw, 1280, 720, 30, 1), vcap(VideoCodec::H264, 1280, 720, 30, 1)},
       VideoConstraints{1280, 720, 30}, vsettings(VideoCodec::H264, 1280, 720, 30), ""},
      {"without constraints the first capability",
       {vcap(VideoCodec::Raw, 640, 480, 30000, 1001), vcap(VideoCodec::H264, 1280, 720, 30, 1)},
       std::nullopt, vsettings(VideoCodec::Raw, 640, 480, 30000.0 / 1001.0), ""},
      {"an open size is no size", {vcap(VideoCodec::Raw, -1, -1, 0, 0)}, std::nullopt,
       vsettings(VideoCodec::Raw, 0, 0, 0), ""},
      {"none compatible", {vcap(VideoCodec::Raw, 1280, 720, 30000, 1001)},
       VideoConstraints{1280, 720, 30}, std::nullopt, "No compatible video device caps found"},
      {"requests compare in 64 bits", {vcap(VideoCodec::Raw, -1, -1, 30, 1)},
       VideoConstraints{4294967295u, 4294967295u, 30}, std::nullopt,
       "No compatible video device caps found"},
      {"no capability to default to", {}, std::nullopt, std::nullopt,
       "Device does not have default video settings"},
  };
  for (const auto& c : cases) {
    auto device = camera(c.caps);
    auto got = video(device, c.constraints);
    EXPECT_EQ(asked_->device_class, DeviceType::VideoSource);
    if (c.settings) {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(got->first, device) << c.name;
      EXPECT_EQ(got->second, *c.settings) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().inner().message, c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace shared_lib::media_stream
