// The studio listener over the studio commands' harness: a real document, the link joined through
// the scripted client (whose handler sets the collaboration copy), the engines' queues drained;
// the listener's log captured, and the records the link sent read back.
#pragma once

#include "Quorvinta/app/studio_listener.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Quorvinta/commands/studio/testing/harness.hpp"
#include "Quorvinta/store/local_sources.hpp"
#include "platform/log/capture.hpp"
#include "platform/runtime/testing/wait.hpp"

namespace studio_listener_testing {

namespace sl = shared_lib::studio;
namespace ie = shared_lib::media_stream::events::internal_events;
namespace mp = Quorvinta::multiplayer;
namespace listener = Quorvinta::app::studio_listener;
namespace gm = graphics_engine::message;
using Quorvinta::commands::studio::testing::HarnessOptions;
using Quorvinta::commands::studio::testing::StudioHarness;
using Quorvinta::commands::studio::testing::test_document;
using platform::runtime::testing::wait_until;

inline constexpr auto kDeadline = std::chrono::seconds(10);
inline constexpr std::string_view kTarget = "Quorvinta::app::studio_listener";

inline std::size_t count_logged(platform::log::ScopedCapture& capture, std::string_view target, std::string_view text) {
  std::size_t n = 0;
  for (const auto& r : capture.records()) {
    if (r.target == target && r.message.find(text) != std::string::npos) ++n;
  }
  return n;
}

// The harness with a running listener whose sync requests the test makes.
class StudioListenerTest : public ::testing::Test {
 protected:
  explicit StudioListenerTest(sl::StudioState document = test_document())
      : harness_(options(std::move(document))) {
    auto [tx, rx] = mp::sync_channel(harness_.runtime().executor());
    sync_ = std::move(tx);
    handle_.emplace(listener::start(harness_.shell(), "studio-1", std::move(rx)));
  }

  static HarnessOptions options(sl::StudioState document) {
    HarnessOptions o;
    o.document = std::move(document);
    return o;
  }

  // The collaboration copy, as the service's "studioState" sets it.
  void set_copy(sl::StudioState copy) {
    auto* handler = harness_.clients().last()->handler();
    harness_.runtime().block_on(handler->on_message(shared_lib::ws::Message<mp::IncomingMessage>{
        "copy-" + std::to_string(++copies_), mp::IncomingMessage{std::move(copy)}}));
  }

  // Asks for one sync and waits until it is done.
  bool sync_once() {
    const std::size_t before = count_logged(capture_, kTarget, "Syncing multiplayer state done");
    if (sync_->try_send() != mp::SyncQueued::Queued) return false;
    return wait_until([&] { return count_logged(capture_, kTarget, "Syncing multiplayer state done") > before; });
  }

  // The source, as the document has it, is one this client's user added here (the local
  // record's captures).
  void keep_capture(const std::string& source_id) {
    const sl::StudioState doc = harness_.document();
    const sl::Source* source = doc.graph.get_source(source_id);
    ASSERT_NE(source, nullptr) << source_id;
    ASSERT_TRUE(Quorvinta::store::set_local_capture(*harness_.context()->settings_store, *source));
  }

  void emit(const listener::AppMediaStreamEvent& event) {
    ASSERT_TRUE(harness_.shell().emit(ie::kAppEventName, ie::app_event_text(event)));
  }

  // The edit records of this kind sent so far.
  template <class T>
  std::vector<T> sent() {
    std::vector<T> out;
    for (const auto& record : harness_.records()) {
      if (const auto* typed = std::get_if<T>(&record.value)) out.push_back(*typed);
    }
    return out;
  }

  template <class T>
  bool wait_sent(std::size_t n) {
    return wait_until([&] { return sent<T>().size() >= n; });
  }

  // One "deviceAdded" of a sink: handled in turn, it marks that what was emitted before it is done.
  bool settle() {
    const std::size_t before = sent<sl::StateChange::SetSourcesError>().size();
    mt_device sink;
    sink.type = shared_lib::media_types::DeviceType::AudioSink;
    sink.name = "speakers";
    emit(listener::AppMediaStreamEvent{sink});
    return wait_sent<sl::StateChange::SetSourcesError>(before + 1);
  }
  using mt_device = shared_lib::media_types::SerializableMediaDevice;

  platform::log::ScopedFilter filter_{"warn,Quorvinta::app::studio_listener=trace,shared_lib::studio=debug"};
  platform::log::ScopedCapture capture_;
  // The syncs are counted by their lines: the limiter lets every line through here.
  platform::log::ScopedLimiterInterval every_line_{std::chrono::seconds(0)};
  StudioHarness harness_;
  std::optional<mp::SyncSender> sync_;
  std::optional<mp::StudioListenerHandle> handle_;
  int copies_ = 0;
};

}  // namespace studio_listener_testing
