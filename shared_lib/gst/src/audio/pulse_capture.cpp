/*
 * Records sound from a PulseAudio server and passes it on as mixed chunks. Capture::connect starts
 * the loop thread, opens a context and arms the tick timer; once the context is ready, record
 * streams are opened for the default monitor or for the sink inputs of one process tree. Their
 * read callbacks append samples to the mixer under the stream's key, and the tick takes one mix
 * per period and pushes it after start_pushing. When the server is lost, a retry timer releases
 * the streams and the context and opens new ones, while the tick timer keeps running. The state in
 * Impl belongs to the loop thread or its lock, except the atomic pushing flag.
 */
#include "pulse_capture.hpp"

#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>

#include "platform/log/log.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/oneshot.hpp"
#include "shared_lib/errors/report.hpp"

namespace shared_lib::gst::audio::bridge::loopback::pulse {

using errors::ApplicationError;
using errors::ErrorCode;

namespace {

spdlog::logger& logger() { return platform::log::get(kLogTarget); }

constexpr pa_usec_t kTick = 10 * PA_USEC_PER_MSEC;
constexpr pa_usec_t kRetry = 2 * PA_USEC_PER_SEC;
// The drift allowed between the tick schedule and the wall clock, in either direction, before
// on_tick starts the schedule over: ten ticks.
constexpr pa_usec_t kLateness = 100 * PA_USEC_PER_MSEC;
// No real sink input has this index, so the system stream cannot collide with one in the stream
// map or the mixer.
constexpr std::uint32_t kSystemStream = PA_INVALID_INDEX;

// Time events of the loop API take wall-clock times (the monotonic form is the context's,
// and the clock must outlive a lost context).
pa_usec_t now_usec() {
  timeval tv{};
  return pa_timeval_load(pa_gettimeofday(&tv));
}

// The inverse of now_usec: 2500000 becomes 2 seconds and 500000 microseconds.
timeval at(pa_usec_t usec) {
  timeval tv{};
  pa_timeval_store(&tv, usec);
  return tv;
}

}  // namespace

// The callbacks hold a raw pointer to this object, so it must keep its address and outlive the
// loop thread; the destructor stops that thread before the members go.
struct Capture::Impl {
  // One record stream: the default monitor (System) or one sink input's monitor stream.
  struct Stream {
    Impl* impl = nullptr;
    std::uint32_t key = 0;      // the sink input's index, or kSystemStream
    // Compared with the sink in later notifications to notice that the input has moved.
    std::uint32_t sink = 0;     // the sink the input plays to
    pa_stream* stream = nullptr;
  };

  std::string name;
  LoopbackSourceType type;
  pid_t root = 0;
  AppSrcAudioSource sink;
  // Null means that there is no loop to stop, and the destructor then has nothing to release.
  pa_threaded_mainloop* loop = nullptr;
  pa_mainloop_api* api = nullptr;
  pa_context* context = nullptr;
  pa_time_event* tick = nullptr;
  pa_time_event* retry = nullptr;
  pa_usec_t next_tick = 0;
  Mixer mixer;
  std::map<std::uint32_t, std::unique_ptr<Stream>> streams;
  // Holds a value until the first connection attempt is answered, which is how on_context_state
  // tells that attempt from a reconnect.
  std::optional<platform::runtime::OneshotSender<bool>> ready;
  std::atomic<bool> pushing{false};
  bool stopping = false;

  Impl(std::string name_in, LoopbackSourceType type_in, AppSrcAudioSource sink_in)
      : name(std::move(name_in)), type(type_in), sink(std::move(sink_in)) {
    root = type.kind == LoopbackSourceType::Kind::Application ? pid_t(type.process_id)
                                                                : getpid();
  }

  ~Impl() {
    if (!loop) return;
    // The lock keeps callbacks from running while their targets are released. It must be given up
    // again before the stop below, which joins the loop thread and would deadlock with the lock
    // held.
    pa_threaded_mainloop_lock(loop);
    stopping = true;
    if (tick) api->time_free(tick);
    if (retry) api->time_free(retry);
    tick = retry = nullptr;
    drop_streams();
    drop_context();
    pa_threaded_mainloop_unlock(loop);
    pa_threaded_mainloop_stop(loop);
    pa_threaded_mainloop_free(loop);
  }

  // ---- on the loop thread (or under its lock) ----

  void drop_stream(std::uint32_t key) {
    auto found = streams.find(key);
    if (found == streams.end()) return;
    pa_stream* s = found->second->stream;
    // The callback's data is the Stream erased below, so it is detached before anything else.
    pa_stream_set_read_callback(s, nullptr, nullptr);
    pa_stream_disconnect(s);
    pa_stream_unref(s);
    mixer.remove(key);
    streams.erase(found);
  }

  // Takes the first entry until none is left, because drop_stream erases from the map and would
  // invalidate a running iterator.
  void drop_streams() {
    while (!streams.empty()) drop_stream(streams.begin()->first);
  }

  void drop_context() {
    if (!context) return;
    // Disconnecting moves the context to its terminated state; with the callback still set,
    // on_context_state would take that for a lost server and schedule a retry.
    pa_context_set_state_callback(context, nullptr, nullptr);
    pa_context_set_subscribe_callback(context, nullptr, nullptr);
    pa_context_disconnect(context);
    pa_context_unref(context);
    context = nullptr;
  }

  // True means that connecting has begun; the outcome arrives in on_context_state. After a false
  // return the context may still be set, and drop_context has to release it.
  bool open_context() {
    context = pa_context_new(api, "quorvinta-loopback");
    if (!context) return false;
    pa_context_set_state_callback(context, on_context_state, this);
    return pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0;
  }

  void schedule_retry() {
    const timeval tv = at(now_usec() + kRetry);
    // A time event fires once and then stays disabled, so the same event is armed again; a second
    // call before it fires just moves the deadline.
    if (retry) {
      api->time_restart(retry, &tv);
    } else {
      retry = api->time_new(api, &tv, on_retry, this);
    }
  }

  // The key must not be in the map yet: emplace would keep the old entry and destroy the new
  // Stream that the read callback points to.
  void add_stream(std::uint32_t key, std::uint32_t sink_index, const char* device) {
    const pa_sample_spec format{PA_SAMPLE_FLOAT32LE, kRate, std::uint8_t(kChannels)};
    pa_stream* s = pa_stream_new(context, "loopback", &format, nullptr);
    if (!s) {
      logger().error("Failed to create a loopback stream for source {}: {}", name,
                     pa_strerror(pa_context_errno(context)));
      return;
    }
    // Narrows the recording to this one sink input instead of the whole sink's mix; it has to be
    // set before the stream connects.
    if (key != kSystemStream && pa_stream_set_monitor_stream(s, key) < 0) {
      pa_stream_unref(s);
      return;
    }
    auto entry = std::make_unique<Stream>(Stream{this, key, sink_index, s});
    // The Stream lives on the heap, so this pointer stays good when the entry is moved into the
    // map.
    pa_stream_set_read_callback(s, on_read, entry.get());
    pa_buffer_attr attr{};
    attr.maxlength = std::uint32_t(-1);
    attr.tlength = attr.prebuf = attr.minreq = std::uint32_t(-1);
    // Asks for fragments of one chunk: frames times channels times 4 bytes per float. The fields
    // set to -1 leave the choice to the server.
    attr.fragsize = std::uint32_t(kChunkFrames * kChannels * sizeof(float));
    // DONT_MOVE keeps the server from switching the stream to another source; when the input
    // moves, on_sink_info opens a new stream instead.
    const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(s, device, &attr, flags) < 0) {
      logger().error("Failed to record the loopback stream of source {}: {}", name,
                     pa_strerror(pa_context_errno(context)));
      pa_stream_unref(s);
      return;
    }
    logger().debug("Loopback source {} records {} from {}", name,
                   key == kSystemStream ? std::string("the default monitor")
                                        : "sink input " + std::to_string(key),
                   device);
    streams.emplace(key, std::move(entry));
  }

  void on_ready() {
    if (type.kind == LoopbackSourceType::Kind::System) {
      add_stream(kSystemStream, 0, "@DEFAULT_MONITOR@");
      return;
    }
    // Subscribed before the list is requested, so an input that appears in between is not missed.
    // It may be reported twice, which the sink comparisons in on_sink_input and on_sink_info
    // absorb.
    pa_context_set_subscribe_callback(context, on_event, this);
    if (auto* op = pa_context_subscribe(context, PA_SUBSCRIPTION_MASK_SINK_INPUT, nullptr,
                                        nullptr)) {
      pa_operation_unref(op);
    }
    if (auto* op = pa_context_get_sink_input_info_list(context, on_sink_input, this)) {
      pa_operation_unref(op);
    }
  }

  bool wanted(const pa_sink_input_info& info) const {
    const char* pid_text = pa_proplist_gets(info.proplist, PA_PROP_APPLICATION_PROCESS_ID);
    if (!pid_text) return false;
    char* end = nullptr;
    const long pid = std::strtol(pid_text, &end, 10);
    // Accepts a whole positive number: an empty text, "12a", "0" and "-5" are turned down.
    if (end == pid_text || *end != '\0' || pid <= 0) return false;
    return is_same_or_descendant(pid_t(pid), root);
  }

  // ---- callbacks ----

  static void on_context_state(pa_context* c, void* data) {
    auto* self = static_cast<Impl*>(data);
    const pa_context_state_t state = pa_context_get_state(c);
    if (state == PA_CONTEXT_READY) {
      if (self->ready) {
        self->ready->send(true);
        self->ready.reset();
      } else {
        logger().info("Loopback source {} reconnected to the sound server", self->name);
      }
      self->on_ready();
      return;
    }
    if (state != PA_CONTEXT_FAILED && state != PA_CONTEXT_TERMINATED) return;
    if (self->ready) {
      // A failed first attempt is not retried: connect returns the error and destroys this object.
      self->ready->send(false);
      self->ready.reset();
      return;
    }
    if (self->stopping) return;
    logger().warn("Loopback source {} lost the sound server: {}; retrying every 2 s", self->name,
                  pa_strerror(pa_context_errno(c)));
    // The context is released from the retry, outside its own callback.
    self->schedule_retry();
  }

  static void on_retry(pa_mainloop_api*, pa_time_event*, const timeval*, void* data) {
    auto* self = static_cast<Impl*>(data);
    if (self->stopping) return;
    // Streams go before the context they were created on.
    self->drop_streams();
    self->drop_context();
    if (!self->open_context()) {
      self->drop_context();
      self->schedule_retry();
    }
  }

  // The index is the sink input's, the same number that keys the stream map.
  static void on_event(pa_context* c, pa_subscription_event_type_t event, std::uint32_t index,
                       void* data) {
    auto* self = static_cast<Impl*>(data);
    if ((event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK_INPUT) return;
    const auto kind = event & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
      self->drop_stream(index);
      return;
    }
    // New, or changed (moved to another sink, say): look again.
    if (auto* op = pa_context_get_sink_input_info(c, index, on_sink_input, self)) {
      pa_operation_unref(op);
    }
  }

  // Carries the request across the asynchronous sink query; on_sink_info deletes it on the final
  // call.
  struct SinkLookup {
    Impl* impl;
    std::uint32_t input;
    std::uint32_t sink;
  };

  static void on_sink_input(pa_context* c, const pa_sink_input_info* info, int eol, void* data) {
    auto* self = static_cast<Impl*>(data);
    if (eol != 0 || !info || self->stopping) return;
    if (!self->wanted(*info)) {
      self->drop_stream(info->index);
      return;
    }
    auto found = self->streams.find(info->index);
    // Other changes to an input, such as its volume, end here. An input recorded from sink 1
    // passes this line when it is reported on sink 3.
    if (found != self->streams.end() && found->second->sink == info->sink) return;
    auto* lookup = new SinkLookup{self, info->index, info->sink};
    if (auto* op = pa_context_get_sink_info_by_index(c, info->sink, on_sink_info, lookup)) {
      pa_operation_unref(op);
    } else {
      // Without an operation no callback will come to free it.
      delete lookup;
    }
  }

  static void on_sink_info(pa_context*, const pa_sink_info* info, int eol, void* data) {
    auto* lookup = static_cast<SinkLookup*>(data);
    if (eol != 0) {  // the last call of every lookup
      delete lookup;
      return;
    }
    Impl* self = lookup->impl;
    if (!info || self->stopping || !info->monitor_source_name) return;
    auto found = self->streams.find(lookup->input);
    if (found != self->streams.end()) {
      // Two lookups for one input can be under way together; the first answer opens the stream and
      // the second stops here.
      if (found->second->sink == lookup->sink) return;
      self->drop_stream(lookup->input);  // moved: record from the new sink's monitor
    }
    self->add_stream(lookup->input, lookup->sink, info->monitor_source_name);
  }

  static void on_read(pa_stream* s, std::size_t, void* data) {
    auto* entry = static_cast<Stream*>(data);
    Impl* self = entry->impl;
    for (;;) {
      const void* bytes = nullptr;
      std::size_t size = 0;
      // Size 0 means that the buffer is empty, and then there is nothing to drop.
      if (pa_stream_peek(s, &bytes, &size) < 0 || size == 0) return;
      // Counts single floats over both the frames and their channels: 3840 bytes are 960 samples.
      const std::size_t count = size / sizeof(float);
      if (bytes) {
        self->mixer.append(entry->key, static_cast<const float*>(bytes), count);
      } else {
        self->mixer.append_silence(entry->key, count);  // a hole
      }
      // A hole has to be dropped too, or the next peek would return it again.
      pa_stream_drop(s);
    }
  }

  // The 10 ms clock: silence when nothing plays, so a quiet source keeps its stream going.
  static void on_tick(pa_mainloop_api* api, pa_time_event* event, const timeval*, void* data) {
    auto* self = static_cast<Impl*>(data);
    const pa_usec_t now = now_usec();
    // Steps from the planned time, not from now, so lateness does not add up: a tick planned for
    // 1000 ms that runs at 1003 ms is followed by one at 1010 ms.
    self->next_tick += kTick;
    // Far behind (or the wall clock jumped): start over from now.
    if (now > self->next_tick + kLateness || self->next_tick > now + kLateness) {
      // With the next tick at 1010 ms, a clock at 1110 ms still catches up tick by tick, while
      // 1111 ms restarts at 1121 ms. A clock set far back restarts as well, instead of leaving a
      // long gap without ticks.
      self->next_tick = now + kTick;
    }
    // Taken even before pushing begins; such a chunk is thrown away.
    std::vector<std::uint8_t> chunk = self->mixer.mix();
    if (self->pushing.load(std::memory_order_acquire)) {
      if (auto pushed = self->sink.push_samples(std::move(chunk)); !pushed) {
        errors::log_error(logger(), spdlog::level::err, "failed sample push", "Failed to push sample to bridge",
                          pushed.error());
      }
    }
    const timeval tv = at(self->next_tick);
    api->time_restart(event, &tv);
  }
};

Capture::Capture(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because deleting the Impl needs its complete type.
Capture::~Capture() = default;

// Pairs with the acquire load in on_tick, so what the caller wrote before this call is visible to
// the loop thread.
void Capture::start_pushing() { impl_->pushing.store(true, std::memory_order_release); }

boost::asio::awaitable<Result<std::unique_ptr<Capture>>> Capture::connect(
    std::string name, LoopbackSourceType type, AppSrcAudioSource sink) {
  auto impl = std::make_unique<Impl>(name, type, std::move(sink));
  auto failed = [&name] {
    return ApplicationError::audio(ErrorCode::Error, "Failed to connect to the sound server",
                                   name);
  };
  impl->loop = pa_threaded_mainloop_new();
  if (!impl->loop) co_return failed();
  impl->api = pa_threaded_mainloop_get_api(impl->loop);
  auto [ready_tx, ready_rx] = platform::runtime::oneshot<bool>();
  // Set before the context is opened, since its state callback answers through it.
  impl->ready = std::move(ready_tx);
  if (pa_threaded_mainloop_start(impl->loop) < 0) {
    // Cleared so that the destructor does not lock and free the loop a second time.
    pa_threaded_mainloop_free(std::exchange(impl->loop, nullptr));
    co_return failed();
  }
  // The loop thread is already running, so the context and the timer are set up under its lock.
  pa_threaded_mainloop_lock(impl->loop);
  const bool connecting = impl->open_context();
  if (connecting) {
    impl->next_tick = now_usec() + kTick;
    const timeval tv = at(impl->next_tick);
    impl->tick = impl->api->time_new(impl->api, &tv, Impl::on_tick, impl.get());
  }
  pa_threaded_mainloop_unlock(impl->loop);
  if (!connecting) co_return failed();

  // own bound: 2 s for the sound server to connect the capture
  auto waiting = ready_rx.receive_for(std::chrono::seconds(2), platform::runtime::steady_clock());
  auto answer = co_await std::move(waiting);
  // No answer in time and a refused connection end alike; returning destroys impl, which stops the
  // loop thread.
  if (!answer || !*answer) co_return failed();
  logger().debug("Loopback capture connected for source: {} with type: {}", name,
                 to_string(type));
  co_return std::unique_ptr<Capture>(new Capture(std::move(impl)));
}

}  // namespace shared_lib::gst::audio::bridge::loopback::pulse
