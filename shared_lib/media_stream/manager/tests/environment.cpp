// The media framework, started once for the test program, with the tests' device provider.
#include "fake_devices.hpp"
#include "test_support.hpp"

namespace {

class StreamsEnvironment : public shared_lib::gst::testing::MediaEnvironment {
 public:
  void SetUp() override {
    MediaEnvironment::SetUp();
    shared_lib::media_stream::testing::register_fake_device_provider();
  }
};

const auto* const environment = ::testing::AddGlobalTestEnvironment(new StreamsEnvironment);

}  // namespace
