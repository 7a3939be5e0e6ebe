#include "shared_lib/gst/demuxer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <deque>
#include <optional>

#include "platform/log/log.hpp"
#include "shared_lib/errors/report.hpp"
#include "shared_lib/gst/call_async.hpp"
#include "shared_lib/gst/utils.hpp"

namespace shared_lib::gst::demuxer {

std::string_view name(DemuxerState v) {
  switch (v) {
    case DemuxerState::Paused: return "Paused";
    case DemuxerState::Playing: return "Playing";
    default: return "Stopped";
  }
}

namespace {

constexpr std::string_view kTarget = "shared_lib::gst::demuxer";
constexpr auto kCycle = std::chrono::milliseconds(200);
// How long a resume waits for the player to preroll before it seeks.
constexpr GstClockTime kPreroll = 10 * GST_SECOND;
// How long a start from Null waits for the player to preroll before it takes the start for lost.
constexpr GstClockTime kStartPreroll = 3 * GST_SECOND;

DemuxerState to_state(std::uint8_t value) {
  if (value == 1) return DemuxerState::Paused;
  if (value == 2) return DemuxerState::Playing;
  return DemuxerState::Stopped;
}

std::uint64_t distance(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }

// Cycles in a row that see a looping player at its end before it is restarted. One that has
// ended the stream (it was not playing rounds) is restarted at the second. One that has not
// has its next round asked for and goes on by itself once that round reaches its sinks, which
// on a busy machine takes longer than a cycle; only a next round that never comes is cut short.
constexpr unsigned kEndedCycles = 2;
constexpr unsigned kMissingRoundCycles = 6;

// Prerolls the player from Null or Ready: Paused, awaited. playbin3 can lose such a start: its
// source can begin streaming before its decoder bin has left Ready, and the decoder bin's
// pass-through for the source's stream, made then and so in Ready, refuses the stream's first
// events and buffer as flushing; the source stops for good and the sinks never preroll. A start
// not prerolled in kStartPreroll is taken for lost and made again from Null, once. Called with
// the command mutex held.
template <class Pipeline>
Result<void> preroll_start(const Pipeline& pipeline, GstElement* element) {
  for (int attempt = 0;; ++attempt) {
    if (auto paused = pipeline.set_state(GST_STATE_PAUSED); !paused) return paused;
    const GstStateChangeReturn settled =
        gst_element_get_state(element, nullptr, nullptr, attempt == 0 ? kStartPreroll : kPreroll);
    if (settled == GST_STATE_CHANGE_SUCCESS || settled == GST_STATE_CHANGE_NO_PREROLL) return {};
    if (settled == GST_STATE_CHANGE_FAILURE || attempt > 0) {
      return pipeline::state_change_error(GST_STATE_PAUSED, pipeline.name());
    }
    platform::log::get(kTarget).warn("The player of {} lost its start: starting it again", pipeline.name());
    if (auto stopped = pipeline.set_state(GST_STATE_NULL); !stopped) return stopped;
  }
}

// A flushing seek of the player to `position_ms`. A looping player's seek asks for a segment:
// the player ends it with segment-done, not end-of-stream, and the next round is asked for
// there (see NextRound). Called with the command mutex held.
Result<void> flushing_seek(FileDemuxer::Cells& cells, GstElement* pipeline, const std::string& name,
                           std::uint64_t position_ms) {
  const bool rounds = cells.looping.load();
  const auto flags = GstSeekFlags(GST_SEEK_FLAG_FLUSH | (rounds ? GST_SEEK_FLAG_SEGMENT : 0));
  GstEvent* seek = gst_event_new_seek(1.0, GST_FORMAT_TIME, flags, GST_SEEK_TYPE_SET,
                                      gint64(position_ms * GST_MSECOND), GST_SEEK_TYPE_NONE, -1);
  const std::uint32_t seqnum = gst_event_get_seqnum(seek);
  if (!gst_element_send_event(pipeline, seek)) {
    cells.rounds = false;
    return errors::ApplicationError::generic(errors::ErrorCode::Error,
                                             "Failed to seek pipeline to position " + std::to_string(position_ms),
                                             name, errors::make_source("Failed to seek"));
  }
  cells.rounds = rounds;
  cells.round_seqnum = seqnum;
  cells.ended.store(false);  // a flushing seek takes the end-of-stream back
  return {};
}

// The next round of a looping player whose segment (the one begun by seek `seqnum`) has ended:
// a non-flushing segment seek to the start. The player begins it right after the round before,
// whose end is still queued on the way to the sinks, so the rounds follow without a gap and
// with the same source and decoders. Runs on a call-async thread, away from the streaming
// thread that posted the segment-done.
struct NextRound {
  std::shared_ptr<FileDemuxer::Cells> cells;
  std::string name;
  std::uint32_t seqnum;

  void operator()(GstElement* pipeline) const {
    std::lock_guard lock(cells->commands);
    // Released, sought, stopped or restarted since: that segment is not the one playing.
    if (cells->released || !cells->rounds || cells->round_seqnum != seqnum) return;
    if (!cells->looping.load()) {
      cells->rounds = false;  // looping was turned off: the file ends here, and is stopped there
      return;
    }
    GstEvent* seek = gst_event_new_seek(1.0, GST_FORMAT_TIME, GST_SEEK_FLAG_SEGMENT, GST_SEEK_TYPE_SET, 0,
                                        GST_SEEK_TYPE_NONE, -1);
    cells->round_seqnum = gst_event_get_seqnum(seek);
    if (!gst_element_send_event(pipeline, seek)) {
      // The player stands at its end, and the end check restarts it.
      cells->rounds = false;
      platform::log::get(kTarget).warn("Failed to ask for the next round of looping file {}", name);
    }
  }
};

struct Task {
  std::shared_ptr<FileDemuxer::Cells> cells;
  pipeline::WeakGstreamerPipeline pipeline;
  FileUpdateSink on_update;
  std::uint64_t last_position_ms = 0;
  DemuxerState last_state = DemuxerState::Stopped;
  unsigned end_cycles = 0;  // cycles in a row that saw the player at its end
};

// A cycle's check of the player's position against the end of the file. It queries the
// position and may pause or restart the player, and each of those may block, so it runs on
// GStreamer's call-async thread. It holds what it uses by value; its answer is the new
// `end_cycles`.
struct EndCheck {
  std::shared_ptr<FileDemuxer::Cells> cells;
  pipeline::WeakGstreamerPipeline pipeline;
  DemuxerState state;  // read at the start of the cycle
  unsigned end_cycles;

  // The query and what follows from it run under the command mutex: a command's state change
  // or seek between the two would leave a position from before the command in the cell (a
  // resume that sought past 0 would then read as 0).
  unsigned operator()(GstElement* player_pipeline) const {
    std::lock_guard lock(cells->commands);
    if (cells->released) return end_cycles;
    gint64 position = -1;
    if (!gst_element_query_position(player_pipeline, GST_FORMAT_TIME, &position) ||
        position < 0) {
      return end_cycles;  // no position: no check this cycle
    }
    return at_position(player_pipeline, std::uint64_t(position) / GST_MSECOND);
  }

  // Called with the command mutex held.
  unsigned at_position(GstElement* player_pipeline, std::uint64_t position_ms) const {
    const std::uint64_t duration = cells->duration_ms.load();
    if (!at_end(position_ms, duration, 99)) {
      cells->position_ms.store(position_ms);
      return 0;
    }
    if (!cells->looping.load()) {
      cells->position_ms.store(duration);
      cells->state.store(std::uint8_t(DemuxerState::Stopped));
      if (auto paused = pipeline.set_state(GST_STATE_PAUSED); !paused) {
        errors::log_error(platform::log::get(kTarget), spdlog::level::err, "failed pause", "Failed to pause pipeline",
                          paused.error());
      }
      return 0;
    }
    if (state != DemuxerState::Playing) return end_cycles;
    const unsigned seen = end_cycles + 1;
    if (seen < (cells->ended.load() ? kEndedCycles : kMissingRoundCycles)) return seen;
    auto& lg = platform::log::get(kTarget);
    lg.debug("Manually looping file demuxer");
    cells->position_ms.store(0);
    if (auto stopped = pipeline.set_state(GST_STATE_NULL); !stopped) {
      errors::log_error(lg, spdlog::level::err, "failed loop", "Failed to play pipeline", stopped.error());
    }
    cells->ended.store(false);
    cells->rounds = false;
    // From the start, playing rounds from now on: prerolled, then sought to 0.
    if (auto prerolled = preroll_start(pipeline, player_pipeline); !prerolled) {
      errors::log_error(lg, spdlog::level::err, "failed loop", "Failed to play pipeline", prerolled.error());
    } else if (auto sought = flushing_seek(*cells, player_pipeline, pipeline.name(), 0); !sought) {
      errors::log_error(lg, spdlog::level::err, "failed loop", "Failed to play pipeline", sought.error());
    }
    if (auto playing = pipeline.set_state(GST_STATE_PLAYING); !playing) {
      errors::log_error(lg, spdlog::level::err, "failed loop", "Failed to play pipeline", playing.error());
    }
    return 0;
  }
};

boost::asio::awaitable<void> event_loop(Task task) {
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor);
  auto& lg = platform::log::get(kTarget);
  for (;;) {
    ElementRef strong = task.pipeline.try_upgrade();
    if (!strong) {
      lg.debug("FileDemuxer pipeline has been dropped, stopping event loop");
      co_return;
    }
    const auto started = std::chrono::steady_clock::now();
    const DemuxerState state = to_state(task.cells->state.load());

    auto check = call_async(strong, EndCheck{task.cells, task.pipeline, state, task.end_cycles});
    if (auto end_cycles = co_await std::move(check)) task.end_cycles = *end_cycles;

    const std::uint64_t position = task.cells->position_ms.load();
    const DemuxerState current = to_state(task.cells->state.load());
    if (distance(position, task.last_position_ms) >= 1000 || state != task.last_state) {
      task.last_position_ms = position / 1000 * 1000;
      task.last_state = state;
      if (task.on_update) task.on_update(position, current);
    }

    const auto elapsed = std::chrono::steady_clock::now() - started;
    strong.reset();
    if (elapsed < kCycle) {
      timer.expires_after(kCycle - elapsed);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
  }
}

}  // namespace

struct FileDemuxer::CommandQueue {
  struct Entry {
    std::shared_ptr<FileDemuxer> target;
    Command command;
    platform::runtime::OneshotSender<Result<void>> reply;
  };
  std::mutex mutex;
  std::deque<Entry> entries;  // guarded by `mutex`
  bool draining = false;      // guarded by `mutex`: a drain job is queued or running
};

namespace {

// Runs the queued commands in order until none is left. A drain that GStreamer drops unrun
// (at shutdown) drops the commands with it: their tasks are told so.
struct Drain {
  std::shared_ptr<FileDemuxer::CommandQueue> queue;
  bool ran = false;

  Drain(std::shared_ptr<FileDemuxer::CommandQueue> q) : queue(std::move(q)) {}
  Drain(Drain&& other) noexcept : queue(std::move(other.queue)), ran(other.ran) {}
  Drain(const Drain&) = delete;
  ~Drain() {
    if (ran || !queue) return;
    std::deque<FileDemuxer::CommandQueue::Entry> dropped;
    std::lock_guard lock(queue->mutex);
    dropped.swap(queue->entries);
    queue->draining = false;
  }

  void operator()(GstElement*) {
    ran = true;
    for (;;) {
      std::optional<FileDemuxer::CommandQueue::Entry> entry;
      {
        std::lock_guard lock(queue->mutex);
        if (queue->entries.empty()) {
          queue->draining = false;
          return;
        }
        entry.emplace(std::move(queue->entries.front()));
        queue->entries.pop_front();
      }
      entry->reply.send(entry->command(*entry->target));
    }
  }
};

boost::asio::awaitable<Result<void>> command_result(platform::runtime::OneshotReceiver<Result<void>> reply,
                                                    std::string name) {
  // own bound: the call-async limit, as the command runs on GStreamer's call-async threads
  auto answer = co_await reply.receive_for(kCallAsyncLimit);
  if (!answer) {
    if (answer.error() == platform::runtime::RecvError::timeout) {
      co_return errors::ApplicationError::generic(errors::ErrorCode::Timeout, "File command did not finish in time",
                                                  name);
    }
    co_return errors::ApplicationError::generic(errors::ErrorCode::NotFound, "File command was dropped", name);
  }
  co_return std::move(*answer);
}

}  // namespace

boost::asio::awaitable<Result<void>> FileDemuxer::queue(std::shared_ptr<FileDemuxer> self, Command command) {
  auto [sender, receiver] = platform::runtime::oneshot<Result<void>>();
  std::shared_ptr<CommandQueue> commands = self->commands_;
  ElementRef element = ElementRef::share(self->pipeline_.pipeline());
  std::string name = self->name_;
  bool start = false;
  {
    std::lock_guard lock(commands->mutex);
    commands->entries.push_back(CommandQueue::Entry{std::move(self), std::move(command), std::move(sender)});
    start = !std::exchange(commands->draining, true);
  }
  if (start) call_async_detached(std::move(element), Drain{std::move(commands)});
  return command_result(std::move(receiver), std::move(name));
}

bool at_end(std::uint64_t position_ms, std::uint64_t duration_ms, std::uint64_t tolerance_ms) {
  return duration_ms != 0 && distance(position_ms, duration_ms) <= tolerance_ms;
}

FileDemuxer::FileDemuxer(Options options)
    : key_(std::move(options.key)),
      name_(std::move(options.name)),
      uri_(std::move(options.uri)),
      audio_(std::move(options.audio)),
      video_(std::move(options.video)),
      cells_(std::make_shared<Cells>()),
      visible_nodes_(std::move(options.visible_nodes)),
      pipeline_(std::move(options.pipeline)),
      player_(std::move(options.player)),
      on_update_(std::move(options.on_update)),
      commands_(std::make_shared<CommandQueue>()) {
  cells_->state.store(std::uint8_t(options.state));
  cells_->duration_ms.store(options.duration_ms);
  cells_->position_ms.store(0);
  cells_->looping.store(options.looping);
  // Told on the posting thread, whoever drains the bus.
  bus_ = gst_element_get_bus(pipeline_.pipeline());
  if (bus_) {
    gst_bus_enable_sync_message_emission(bus_);
    eos_handler_ = g_signal_connect_data(
        bus_, "sync-message::eos", G_CALLBACK(+[](GstBus*, GstMessage*, gpointer data) {
          (*static_cast<std::shared_ptr<Cells>*>(data))->ended.store(true);
        }),
        new std::shared_ptr<Cells>(cells_),
        +[](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Cells>*>(data); },
        static_cast<GConnectFlags>(0));
    struct RoundsData {
      std::shared_ptr<Cells> cells;
      pipeline::WeakGstreamerPipeline pipeline;
      std::string name;
    };
    segment_done_handler_ = g_signal_connect_data(
        bus_, "sync-message::segment-done", G_CALLBACK(+[](GstBus*, GstMessage* message, gpointer data) {
          const auto& rounds = *static_cast<RoundsData*>(data);
          ElementRef strong = rounds.pipeline.try_upgrade();
          if (!strong) return;
          call_async_detached(std::move(strong), NextRound{rounds.cells, rounds.name, gst_message_get_seqnum(message)});
        }),
        new RoundsData{cells_, pipeline_.downgrade(), name_},
        +[](gpointer data, GClosure*) { delete static_cast<RoundsData*>(data); }, static_cast<GConnectFlags>(0));
  }
}

FileDemuxer::~FileDemuxer() {
  {
    std::lock_guard lock(cells_->commands);
    cells_->released = true;
  }
  if (bus_) {
    g_signal_handler_disconnect(bus_, eos_handler_);
    g_signal_handler_disconnect(bus_, segment_done_handler_);
    gst_bus_disable_sync_message_emission(bus_);
    gst_object_unref(bus_);
  }
}

void FileDemuxer::run_event_loop(platform::runtime::Executor executor) {
  Task task{cells_, pipeline_.downgrade(), on_update_};
  task.last_state = to_state(cells_->state.load());
  boost::asio::co_spawn(executor, event_loop(std::move(task)), boost::asio::detached);
}

void FileDemuxer::send(std::uint64_t position_ms, DemuxerState state) const {
  if (on_update_) on_update_(position_ms, state);
}

DemuxerState FileDemuxer::state() const { return to_state(cells_->state.load()); }
std::uint64_t FileDemuxer::position_ms() const { return cells_->position_ms.load(); }
std::uint64_t FileDemuxer::duration_ms() const { return cells_->duration_ms.load(); }
bool FileDemuxer::looping() const { return cells_->looping.load(); }
void FileDemuxer::set_looping(bool looping) { cells_->looping.store(looping); }

Result<void> FileDemuxer::play() {
  std::lock_guard lock(cells_->commands);
  return play_locked();
}

Result<void> FileDemuxer::play_locked() {
  gchar* current_uri = nullptr;
  g_object_get(player_.get(), "uri", &current_uri, nullptr);
  const bool same_uri = current_uri && uri_ == current_uri;
  g_free(current_uri);
  if (!same_uri) {
    g_object_set(player_.get(), "uri", uri_.c_str(), nullptr);
    if (auto prerolled = preroll_start(pipeline_, pipeline_.pipeline()); !prerolled) return prerolled;
  } else {
    const std::uint64_t position = cells_->position_ms.load();
    if (!at_end(position, cells_->duration_ms.load(), 100)) {
      if (auto sought = seek_prerolled(position); !sought) return sought;
      send(position, state());
    } else {
      if (auto stopped = pipeline_.set_state(GST_STATE_NULL); !stopped) return stopped;
      cells_->rounds = false;
      g_object_set(player_.get(), "uri", uri_.c_str(), nullptr);
      cells_->position_ms.store(0);
      if (auto prerolled = preroll_start(pipeline_, pipeline_.pipeline()); !prerolled) return prerolled;
      // A looping file starts its rounds from the start.
      if (cells_->looping.load()) {
        if (auto sought = flushing_seek(*cells_, pipeline_.pipeline(), pipeline_.name(), 0); !sought) return sought;
      }
    }
  }
  // Sought, restarted or given the file anew: an end-of-stream from before is over.
  cells_->ended.store(false);
  if (auto playing = pipeline_.set_state(GST_STATE_PLAYING); !playing) return playing;
  cells_->state.store(std::uint8_t(DemuxerState::Playing));
  send(cells_->position_ms.load(), DemuxerState::Playing);
  return {};
}

Result<void> FileDemuxer::seek_prerolled(std::uint64_t position_ms) {
  GstElement* element = pipeline_.pipeline();
  GstState current = GST_STATE_VOID_PENDING;
  GstState pending = GST_STATE_VOID_PENDING;
  gst_element_get_state(element, &current, &pending, 0);
  if (current < GST_STATE_PAUSED) {
    if (auto prerolled = preroll_start(pipeline_, element); !prerolled) return prerolled;
  } else if (pending != GST_STATE_VOID_PENDING) {
    GstStateChangeReturn settled = gst_element_get_state(element, &current, nullptr, kPreroll);
    if (settled == GST_STATE_CHANGE_FAILURE || settled == GST_STATE_CHANGE_ASYNC) {
      return pipeline::state_change_error(GST_STATE_PAUSED, pipeline_.name());
    }
  }
  // Where it already is, the seek is skipped; not for a looping player that plays no rounds yet.
  gint64 now = -1;
  if ((cells_->rounds || !cells_->looping.load()) &&
      gst_element_query_position(element, GST_FORMAT_TIME, &now) && now >= 0 &&
      std::uint64_t(now) / GST_MSECOND == position_ms) {
    return {};
  }
  return flushing_seek(*cells_, element, pipeline_.name(), position_ms);
}

Result<void> FileDemuxer::pause() {
  std::lock_guard lock(cells_->commands);
  if (auto paused = pipeline_.set_state(GST_STATE_PAUSED); !paused) return paused;
  cells_->state.store(std::uint8_t(DemuxerState::Paused));
  send(cells_->position_ms.load(), DemuxerState::Paused);
  return {};
}

Result<void> FileDemuxer::stop() {
  std::lock_guard lock(cells_->commands);
  if (auto stopped = pipeline_.set_state(GST_STATE_NULL); !stopped) return stopped;
  cells_->ended.store(false);  // Null takes the end-of-stream back, and the segment
  cells_->rounds = false;
  cells_->state.store(std::uint8_t(DemuxerState::Stopped));
  send(0, DemuxerState::Stopped);
  return {};
}

Result<void> FileDemuxer::seek(std::uint64_t position_ms) {
  std::lock_guard lock(cells_->commands);
  // A state change still in progress (a play or pause just before) refuses a seek: it is
  // awaited first.
  GstState current = GST_STATE_VOID_PENDING;
  GstState pending = GST_STATE_VOID_PENDING;
  gst_element_get_state(pipeline_.pipeline(), &current, &pending, 0);
  if (pending != GST_STATE_VOID_PENDING) gst_element_get_state(pipeline_.pipeline(), nullptr, nullptr, kPreroll);
  if (auto sought = flushing_seek(*cells_, pipeline_.pipeline(), pipeline_.name(), position_ms); !sought) {
    return sought;
  }
  send(position_ms, state());
  return {};
}

Result<void> FileDemuxer::update_node_visibility(const FileSourceSettings& settings,
                                                 const NodeVisibility& node, bool removed) {
  std::lock_guard lock(cells_->commands);
  const bool was_empty = visible_nodes_.empty();
  if (removed || !node.active) {
    visible_nodes_.erase(node.id);
  } else {
    visible_nodes_.insert(node.id);
  }
  if (state() == DemuxerState::Playing && visible_nodes_.empty()) {
    if (auto paused = pipeline_.set_state(GST_STATE_PAUSED); !paused) return paused;
    cells_->state.store(std::uint8_t(DemuxerState::Paused));
    send(cells_->position_ms.load(), DemuxerState::Paused);
    return {};
  }
  if (!was_empty || visible_nodes_.empty()) return {};
  if (settings.restart_when_shown) {
    cells_->position_ms.store(0);
    return play_locked();
  }
  if (at_end(cells_->position_ms.load(), cells_->duration_ms.load(), 100)) return {};
  return play_locked();
}

void debug_fmt(::shared_lib::utils::debug::Formatter& f, const FileDemuxer& v) {
  auto track = [](const std::shared_ptr<void>& t, std::string_view kind) {
    return [&t, kind](::shared_lib::utils::debug::Formatter& out) {
      if (!t) {
        out.write("None");
      } else {
        out.write("Some(");
        out.write(kind);
        out.write(")");
      }
    };
  };
  f.debug_struct("FileDemuxer")
      .field_with("key", [&](::shared_lib::utils::debug::Formatter& out) {
        ::shared_lib::utils::debug::debug_fmt(out, v.key_);
      })
      .field("name", v.name_)
      .field("uri", v.uri_)
      .field_with("audio", track(v.audio_, "AudioTrack"))
      .field_with("video", track(v.video_, "VideoTrack"))
      .field_with("state", [&](::shared_lib::utils::debug::Formatter& out) { out.write(name(v.state())); })
      .finish();
}

}  // namespace shared_lib::gst::demuxer
