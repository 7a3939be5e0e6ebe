/*
 * Captures the sound of the system or of a process and feeds it into an embedded
 * AppSrcAudioSource. The mixer sums the queued samples of several streams into fixed-size chunks
 * of F32LE bytes. The Shared block holds the state, the settings and the running capture, and all
 * clones of a source use the same one. Activation connects the capture, brings the pipeline to
 * Playing and then starts pushing; deactivation ends the capture first and is final. Both hold the
 * state lock throughout and take the capture lock inside it, so this order must be kept.
 */
#include "shared_lib/gst/audio/loopback.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/log/log.hpp"
#include "pulse_capture.hpp"

namespace shared_lib::gst::audio::bridge {

using errors::ApplicationError;
using errors::ErrorCode;
using media_types::AudioCodec;
using media_types::AudioLayout;
using media_types::SampleFormat;

std::string to_string(const LoopbackSourceType& type) {
  switch (type.kind) {
    case LoopbackSourceType::Kind::Application:
      return "Application(" + std::to_string(type.process_id) + ")";
    case LoopbackSourceType::Kind::SelfApplication:
      return "SelfApplication";
    case LoopbackSourceType::Kind::System:
      break;
  }
  return "System";
}

namespace loopback {

// The first samples of an unknown stream create its queue. None of the mixer's methods takes a
// lock, so callers must not run them at the same time.
void Mixer::append(std::uint32_t stream, const float* samples, std::size_t count) {
  auto& queue = streams_[stream];
  queue.samples.insert(queue.samples.end(), samples, samples + count);
}

// `count` is in samples, not frames, so stereo silence needs twice its number of frames. It fills
// a gap so that later samples keep their place in time.
void Mixer::append_silence(std::uint32_t stream, std::size_t count) {
  auto& queue = streams_[stream];
  queue.samples.resize(queue.samples.size() + count, 0.0f);
}

void Mixer::remove(std::uint32_t stream) { streams_.erase(stream); }

// Always returns one full chunk. A stream with fewer samples adds what it has, and the rest of its
// share is silence; with no streams the whole chunk is zeros.
std::vector<std::uint8_t> Mixer::mix() {
  constexpr std::size_t kChunk = kChunkFrames * kChannels;
  constexpr std::size_t kMaxBacklog = kMaxBacklogFrames * kChannels;
  sum_.assign(kChunk, 0.0f);
  for (auto& [id, queue] : streams_) {
    const std::size_t take = std::min(kChunk, queue.size());
    const float* in = queue.samples.data() + queue.head;
    for (std::size_t i = 0; i < take; ++i) sum_[i] += in[i];
    queue.head += take;
    // A stream that has fallen too far behind skips ahead and keeps only its newest chunk, which
    // bounds the delay at the cost of a gap. The subtraction relies on the backlog limit being no
    // smaller than a chunk.
    if (queue.size() > kMaxBacklog) queue.head = queue.samples.size() - kChunk;
    // Keep the storage from growing: move the unread part to the front now and then.
    if (queue.head == queue.samples.size()) {
      queue.samples.clear();
      queue.head = 0;
    } else if (queue.head >= kMaxBacklog) {
      queue.samples.erase(queue.samples.begin(),
                          queue.samples.begin() + std::ptrdiff_t(queue.head));
      queue.head = 0;
    }
  }
  // Clamping comes after all streams are summed: 0.7 + 0.6 gives 1.0, while 0.7 + 0.6 - 0.5 keeps
  // its true 0.8.
  for (float& v : sum_) v = std::clamp(v, -1.0f, 1.0f);
  std::vector<std::uint8_t> bytes(kChunk * sizeof(float));
  std::memcpy(bytes.data(), sum_.data(), bytes.size());
  return bytes;
}

// Follows parent ids through /proc. If 300 has parent 200 and 200 has parent 100, then 300
// descends from 100, found in the third round. A process that has exited or cannot be read gives
// false, and the limit of 64 ancestors ends the walk even if the ids change meanwhile.
bool is_same_or_descendant(pid_t candidate, pid_t root) {
  pid_t current = candidate;
  for (int generation = 0; generation <= 64 && current > 0; ++generation) {
    if (current == root) return true;
    std::ifstream stat("/proc/" + std::to_string(current) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    // "pid (comm) state ppid ...": the command may hold blanks and parentheses.
    const auto close = line.rfind(')');
    if (close == std::string::npos) return false;
    char state = 0;
    long parent = 0;
    // Parsing starts behind the last parenthesis, so "42 (a) b) S 7" gives state S and parent 7.
    if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &parent) != 2) return false;
    if (parent == current) return false;
    current = pid_t(parent);
  }
  return false;
}

}  // namespace loopback

namespace {

spdlog::logger& logger() { return platform::log::get(loopback::pulse::kLogTarget); }

// Used both for the appsrc caps and as the initial shared settings, so the declared format and the
// one that `start` checks begin equal.
const media_types::AudioSettings kCaptureSettings{
    AudioCodec::Raw, loopback::kRate, loopback::kChannels, 128000, AudioLayout::Interleaved,
    SampleFormat::F32LE, std::nullopt};

}  // namespace

struct LoopbackAudioSource::Shared {
  Shared(std::string name_in, LoopbackSourceType type_in)
      : name(std::move(name_in)),
        type(type_in),
        settings(std::make_shared<SettingsLock>(kCaptureSettings)) {}
  // The last holder ends the capture; the embedded pipeline goes with its own last handle.
  ~Shared() {
    // A destructor cannot wait on an asynchronous lock, so it only tries. `**slot` goes through
    // the guard to the unique_ptr.
    if (auto slot = capture.try_lock()) (**slot).reset();
    logger().debug("Loopback audio source {} dropped. Source type: {}", name, to_string(type));
  }

  const std::string name;
  const LoopbackSourceType type;
  const SettingsHandle settings;
  platform::runtime::RwLock<LoopbackSourceState> state{LoopbackSourceState::Inactive};
  platform::runtime::Mutex<std::unique_ptr<loopback::pulse::Capture>> capture;
};

namespace {

using SharedPtr = std::shared_ptr<LoopbackAudioSource::Shared>;

// Holds the capture slot for its whole run. A pipeline that refuses Playing stops and joins
// the capture before the error goes back, so no capture is left running.
boost::asio::awaitable<Result<void>> start(SharedPtr shared, AppSrcAudioSource bridge) {
  logger().debug("Starting loopback source: {} with type: {}", shared->name,
                 to_string(shared->type));
  media_types::AudioSettings requested;
  {
    // The inner scope releases the settings lock before the capture lock is requested, so the two
    // are never held together here.
    auto settings_guard = co_await shared->settings->read();
    requested = *settings_guard;
  }
  auto slot = co_await shared->capture.lock();
  // The embedded appsrc declares F32LE: any other format would push bytes under wrong caps.
  if (requested.format != SampleFormat::F32LE) {
    co_return ApplicationError::audio(ErrorCode::NotImplemented,
                                      "Unsupported audio format for loopback source",
                                      shared->name);
  }
  auto connecting = loopback::pulse::Capture::connect(shared->name, shared->type, bridge);
  auto connected = co_await std::move(connecting);
  if (!connected) co_return std::move(connected).error();
  *slot = std::move(*connected);
  // The capture is connected before this but pushes only once Playing is reached, when the
  // pipeline has the clock and base time that push_samples reads.
  auto playing = bridge.activate();
  auto played = co_await std::move(playing);
  if (!played) {
    slot->reset();
    co_return std::move(played).error();
  }
  (*slot)->start_pushing();
  logger().info("Loopback source started: {} with type: {}", shared->name,
                to_string(shared->type));
  co_return Result<void>{};
}

// The capture goes before its pipeline does. Since `start` holds the same slot for its whole run,
// a stop never sees a half-started capture.
boost::asio::awaitable<Result<void>> stop(SharedPtr shared, AppSrcAudioSource bridge) {
  auto slot = co_await shared->capture.lock();
  slot->reset();
  auto stopping = bridge.deactivate();
  co_return co_await std::move(stopping);
}

// The state's write lock is held until the start has finished, so a second caller waits and then
// finds Active, which counts as success. A failed start leaves Inactive, and activation can be
// tried again.
boost::asio::awaitable<Result<void>> activate_source(SharedPtr shared, AppSrcAudioSource bridge) {
  auto state = co_await shared->state.write();
  switch (*state) {
    case LoopbackSourceState::Active:
      co_return Result<void>{};
    case LoopbackSourceState::Stopped:
      co_return ApplicationError::audio(ErrorCode::Error, "Loopback source is stopped",
                                        shared->name);
    case LoopbackSourceState::Inactive:
      break;
  }
  auto starting = start(shared, std::move(bridge));
  auto started = co_await std::move(starting);
  if (!started) co_return started;
  *state = LoopbackSourceState::Active;
  logger().info("Loopback source activated: {}", shared->name);
  co_return Result<void>{};
}

// Stopped is final, also for a source that was never active: a later activation fails. If stopping
// fails, the state is unchanged and another call runs the stop again.
boost::asio::awaitable<Result<void>> deactivate_source(SharedPtr shared,
                                                       AppSrcAudioSource bridge) {
  auto state = co_await shared->state.write();
  if (*state == LoopbackSourceState::Stopped) co_return Result<void>{};
  auto stopping = stop(shared, std::move(bridge));
  auto stopped = co_await std::move(stopping);
  if (!stopped) co_return stopped;
  *state = LoopbackSourceState::Stopped;
  logger().info("Loopback source deactivated: {}", shared->name);
  co_return Result<void>{};
}

// Waits while an activation or deactivation is running, so it reports a settled state.
boost::asio::awaitable<LoopbackSourceState> read_state(SharedPtr shared) {
  auto state = co_await shared->state.read();
  co_return *state;
}

}  // namespace

LoopbackAudioSource::LoopbackAudioSource(AppSrcAudioSource bridge, LoopbackSourceType type,
                                         std::shared_ptr<Shared> shared)
    : bridge_(std::move(bridge)), type_(type), shared_(std::move(shared)) {}

// The name is copied into the bridge first and moved into Shared only afterwards.
Result<LoopbackAudioSource> LoopbackAudioSource::create(std::string name,
                                                        LoopbackSourceType type) {
  auto bridge = create_appsrc_source(name, kCaptureSettings);
  if (!bridge) return std::move(bridge).error();
  return LoopbackAudioSource(std::move(*bridge), type,
                             std::make_shared<Shared>(std::move(name), type));
}

// This is the shared block's handle, not the embedded bridge's own, so refresh_settings below has
// to write to this one too.
SettingsHandle LoopbackAudioSource::settings() const { return shared_->settings; }

boost::asio::awaitable<void> LoopbackAudioSource::refresh_settings() {
  return refresh_settings_from_tee(bridge_.tee(), shared_->settings, loopback::pulse::kLogTarget);
}

boost::asio::awaitable<Result<void>> LoopbackAudioSource::activate() {
  // The shared block and the bridge are passed as copies, so the coroutine does not depend on this
  // object staying alive.
  return activate_source(shared_, bridge_);
}

boost::asio::awaitable<Result<void>> LoopbackAudioSource::deactivate() {
  return deactivate_source(shared_, bridge_);
}

boost::asio::awaitable<LoopbackSourceState> LoopbackAudioSource::state() const {
  return read_state(shared_);
}

std::unique_ptr<AudioBridgeSource> LoopbackAudioSource::clone_box() const {
  return std::unique_ptr<AudioBridgeSource>(new LoopbackAudioSource(bridge_, type_, shared_));
}

// Whatever error the bridge gives is replaced by NotImplemented, so callers see one code for
// missing volume control.
Result<ElementRef> LoopbackAudioSource::volume_element() const {
  if (auto element = bridge_.volume_element()) return element;
  return ApplicationError::audio(ErrorCode::NotImplemented,
                                 "Volume controls not implemented for loopback source",
                                 bridge_.name());
}

}  // namespace shared_lib::gst::audio::bridge
