// Capture and device command arguments.
#include <gtest/gtest.h>

#include <string>

#include "Quorvinta/records/capture.hpp"
#include "platform/json/json.hpp"
#include "platform/json/testing.hpp"

namespace pj = platform::json;
namespace rec = Quorvinta::records;
namespace st = shared_lib::studio::source;
using platform::json::testing::read_value;
using platform::json::testing::value_outcome;

namespace {

struct Case {
  std::string json;
  std::string expected;
};

const char* kDisplay =
    R"({"name":"Screen 1","type":"displaySource","id":"d1","dedupeId":"d1","api":"Unknown",)"
    R"("isLoopback":false,"isDefault":true})";

}  // namespace

TEST(ScreenCaptureInfo, ReadsWithAnyCombinationOfParts) {
  auto plain = read_value<rec::ScreenCaptureInfo>(
      R"({"id":"s1","type":"display","name":"Screen","isActive":true})");
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_TRUE(std::holds_alternative<st::capture_type::Display>(plain->type));
  EXPECT_FALSE(plain->window_info || plain->display_info || plain->thumbnail);

  auto full = read_value<rec::ScreenCaptureInfo>(
      std::string(R"({"id":"w1","type":{"unknown":"x"},"name":"W","windowInfo":)") +
      R"({"pid":4294967295,"executablePath":"/usr/bin/a","title":"A"},"displayInfo":)" +
      kDisplay + R"(,"thumbnail":"data:image/png;base64,AA","isActive":false})");
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(std::get<st::capture_type::Unknown>(full->type).value, "x");
  EXPECT_EQ(full->window_info->pid, 4294967295u);
  EXPECT_EQ(full->display_info->name, "Screen 1");

  const Case cases[] = {
      {R"({"id":"s","type":"app","name":"n","windowInfo":null,"isActive":true})", "ok"},
      {R"(["s","window","n",null,null,null,true])", "ok"},
      {R"(["s","window","n",null,null,null])",
       "invalid length 6, expected struct ScreenCaptureInfo with 7 elements"},
      {R"(["s","window","n",null,null,null,true,1])",
       "invalid length 8, expected fewer elements in array"},
      // Required fields are checked in declaration order once every present field was read.
      {R"({"name":"n","isActive":true})", "missing field `id`"},
      {R"({"id":"s","type":"app","name":"n"})", "missing field `isActive`"},
      {R"({"id":"s","type":"unknown","name":"n","isActive":true})",
       "invalid type: unit variant, expected newtype variant"},
      {R"({"id":"s","type":{"unknown":null},"name":"n","isActive":true})",
       "invalid type: null, expected a string"},
      {R"({"id":"s","type":{"display":{}},"name":"n","isActive":true})",
       "invalid type: map, expected unit"},
      {R"({"id":"s","type":"app","name":"n","thumbnail":5,"isActive":true})",
       "invalid type: integer `5`, expected a string"},
      {R"({"id":"s","type":"app","name":"n","displayInfo":"d","isActive":true})",
       "invalid type: string \"d\", expected struct SerializableMediaDevice"},
      {R"({"id":"s","type":"app","name":"n","windowInfo":{"pid":1234.0,"executablePath":"","title":""},"isActive":true})",
       "invalid type: floating point `1234.0`, expected u32"},
      {R"({"id":"s","type":"app","name":"n","windowInfo":{"pid":-1,"executablePath":"","title":""},"isActive":true})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"id":"s","type":"app","name":"n","windowInfo":[1,"x"],"isActive":true})",
       "invalid length 2, expected struct WindowCaptureInfo with 3 elements"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(value_outcome<rec::ScreenCaptureInfo>(c.json), c.expected) << c.json;
}

TEST(ScreenShareArguments, ReadFromTheInvocation) {
  auto args = pj::Value::parse(
      R"({"args":{"info":{"id":"s","type":"display","name":"n","isActive":true},)"
      R"("showCursor":true,"enableAudio":false}})");
  ASSERT_TRUE(args);
  auto a = pj::read_argument<rec::AddScreenSourceArgs>("add_screen_share_source", "args", *args);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_TRUE(a->show_cursor);
  EXPECT_EQ(a->info.id, "s");
}

TEST(DeviceArguments, MicAndCameraErrorsFollowKeyOrder) {
  const Case mic[] = {
      {R"({"deviceName":"Mic","audioConstraints":{"sampleRate":48000,"channels":2}})", "ok"},
      {R"(["Mic",[48000,2]])", "ok"},
      // `audioConstraints` sorts before `deviceName`, so its error is the one reported.
      {R"({"deviceName":5,"audioConstraints":7})",
       "invalid type: integer `7`, expected struct AudioConstraints"},
      {R"({})", "missing field `deviceName`"},
      // Keys match case-sensitively; a near miss is an extra key.
      {R"({"devicename":"Mic","audioConstraints":[48000,2]})", "missing field `deviceName`"},
      {R"(["Mic"])", "invalid length 1, expected struct AddMicSourceArgs with 2 elements"},
  };
  for (const auto& c : mic) EXPECT_EQ(value_outcome<rec::AddMicSourceArgs>(c.json), c.expected) << c.json;

  const Case camera[] = {
      {R"({"deviceName":"Cam","videoConstraints":{"width":1280,"height":720,"framerate":29.97}})",
       "ok"},
      // `deviceName` sorts before `videoConstraints`.
      {R"({"deviceName":5,"videoConstraints":7})", "invalid type: integer `5`, expected a string"},
      {R"({"videoConstraints":{"width":-1,"height":1,"framerate":1}})",
       "invalid value: integer `-1`, expected u32"},
  };
  for (const auto& c : camera)
    EXPECT_EQ(value_outcome<rec::AddCameraSourceArgs>(c.json), c.expected) << c.json;

  auto args = pj::Value::parse(R"({"id":"x"})");
  ASSERT_TRUE(args);
  auto missing = pj::read_argument<rec::AddMicSourceArgs>("set_audio_device", "args", *args);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "invalid args `args` for command `set_audio_device`: command set_audio_device "
            "missing required key args");
}

TEST(ScreenCaptureInfo, WindowRecordsNameTheExecutableStemAndTheTitle) {
  const struct {
    const char* path;
    const char* title;
    const char* name;
  } cases[] = {
      {"C:\\Tools\\app.exe", "Notes", "[app] Notes"},
      {"C:\\Tools\\archive.tar.exe", "T", "[archive.tar] T"},
      {"C:\\Tools\\app", "T", "[app] T"},
      {"C:\\Tools\\.config", "T", "[.config] T"},
      {"/usr/bin/gnome-calculator", "Calculator", "[gnome-calculator] Calculator"},
      {"/opt/app.d/run.", "T", "[run] T"},
      {"/usr/bin/editor/", "T", "[editor] T"},
      {"/usr/bin/./editor", "T", "[editor] T"},
      {"/usr/bin/app.sh", "", "[app]"},
      {"", "T", "[Window] T"},
      {"/", "T", "[Window] T"},
      {"C:\\", "T", "[Window] T"},
      {"/usr/bin/..", "T", "[Window] T"},
  };
  for (const auto& c : cases) {
    auto info = rec::ScreenCaptureInfo::from_window({4021, c.path, c.title});
    EXPECT_EQ(info.name, c.name) << c.path;
    EXPECT_EQ(info.id, "4021");
    EXPECT_TRUE(std::holds_alternative<st::capture_type::Window>(info.type));
    ASSERT_TRUE(info.window_info);
    EXPECT_EQ(*info.window_info, (rec::WindowCaptureInfo{4021, c.path, c.title}));
    EXPECT_FALSE(info.display_info || info.thumbnail);
    EXPECT_TRUE(info.is_active);
  }
  EXPECT_EQ(pj::to_text(rec::ScreenCaptureInfo::from_window({7, "/usr/bin/x", "A \"B\""})),
            R"({"id":"7","type":"window","name":"[x] A \"B\"","windowInfo":{"pid":7,)"
            R"("executablePath":"/usr/bin/x","title":"A \"B\""},"isActive":true})");
  EXPECT_EQ(rec::ScreenCaptureInfo::from_window({0, "x", "t"}).id, "0");
}

TEST(ScreenCaptureInfo, OnlyDisplayDevicesBecomeDisplayRecords) {
  namespace mt = shared_lib::media_types;
  mt::SerializableMediaDevice display;
  display.name = "screen";
  display.type = mt::DeviceType::DisplaySource;
  display.id = "x11::99/screen";
  display.dedupe_id = "x11::99/screen";
  auto info = rec::ScreenCaptureInfo::try_from(display);
  ASSERT_TRUE(info) << info.error().to_string();
  EXPECT_EQ(info->id, "screen") << "a display's id is its name, not the device's id";
  EXPECT_EQ(info->name, "screen");
  EXPECT_TRUE(std::holds_alternative<st::capture_type::Display>(info->type));
  EXPECT_EQ(info->display_info, display);
  EXPECT_FALSE(info->window_info || info->thumbnail);
  EXPECT_TRUE(info->is_active);
  EXPECT_EQ(pj::to_text(*info),
            R"({"id":"screen","type":"display","name":"screen","displayInfo":{"name":"screen",)"
            R"("type":"displaySource","id":"x11::99/screen","dedupeId":"x11::99/screen",)"
            R"("api":"Unknown","isLoopback":false,"isDefault":false},"isActive":true})");

  const std::pair<mt::DeviceType, const char*> others[] = {
      {mt::DeviceType::AudioSource, "AudioSource"}, {mt::DeviceType::VideoSource, "VideoSource"},
      {mt::DeviceType::AudioSink, "AudioSink"},     {mt::DeviceType::VideoSink, "VideoSink"},
      {mt::DeviceType::Unknown, "Unknown"},
  };
  for (auto [type, name] : others) {
    auto device = display;
    device.type = type;
    auto refused = rec::ScreenCaptureInfo::try_from(device);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().inner().message,
              std::string("Cannot convert SerializableMediaDevice to ScreenCaptureInfo: expected "
                          "Display, found ") + name);
    EXPECT_EQ(refused.error().inner().error_code, shared_lib::errors::ErrorCode::InvalidType);
    EXPECT_EQ(refused.error().variant(), shared_lib::errors::ApplicationError::Variant::Generic);
  }
}
