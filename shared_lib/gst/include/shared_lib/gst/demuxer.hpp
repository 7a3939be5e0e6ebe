// The controller of a file source's player ("playbin3"): playback state, duration, position
// and looping, a background task that reports the position and stops the file at its end
// (or restarts a looping one that stands there), and the play, pause, stop, seek and
// visibility operations.
//
// A looping file plays rounds: each seek of a looping player asks the player for a segment,
// which it ends with segment-done instead of end-of-stream, and there the controller asks for
// the next round with a non-flushing seek to the start. The rounds follow without a gap and on
// the player's one source (playbin3's own hand-over to a new source for each round can leave
// one of the file's streams blocked for good, the video frozen in the middle of a round). A
// looping player that ends the stream all the same (looping turned on during a round), or that
// stands at its end with no next round coming, is restarted into rounds by the task.
//
// Thread-safety: the operations may be called from any thread that may block: they change the
// player's state and wait for it. Tasks on the runtime hand them to GStreamer's call-async
// threads through `queue` (or call_async.hpp). The four cells are atomics shared with the background task,
// and so is the end-of-stream flag, which the thread posting the pipeline's message sets;
// every state change of the player (commands, the task's end-of-file handling, which also runs
// on the call-async thread, the next round's seek, asked for on a call-async thread when the
// streaming thread posts the segment-done, and the controller's release) is serialised by one
// mutex, so the task never restarts a player that a command has just paused or that is being
// released, and a next round is never asked for a segment that a command has replaced.
#pragma once

#include <gst/gst.h>

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "platform/runtime/runtime.hpp"
#include "shared_lib/errors/result.hpp"
#include "shared_lib/gst/gobject_ptr.hpp"
#include "shared_lib/gst/pipeline/gst_pipeline.hpp"

namespace shared_lib::gst::demuxer {

// The controller's own state (the UI's playback state is another enumeration).
enum class DemuxerState : std::uint8_t { Stopped = 0, Paused = 1, Playing = 2 };
std::string_view name(DemuxerState v);

// Told every position and state the controller reports; the media stream manager turns them
// into the broadcast's file updates. Called from the runtime's workers and from the threads
// that call the operations.
using FileUpdateSink = std::function<void(std::uint64_t position_ms, DemuxerState state)>;

// What the controller reads of the file source's settings.
struct FileSourceSettings {
  bool restart_when_shown = false;
};

// What the controller reads of a node that shows the source.
struct NodeVisibility {
  std::string id;
  bool active = true;
};

class FileDemuxer {
 public:
  struct Options {
    std::string key;  // the media stream's pipeline name, for the logs
    std::string name;
    std::string uri;
    std::shared_ptr<void> audio;  // the file's audio track, held only
    std::shared_ptr<void> video;  // the file's video track, held only
    DemuxerState state = DemuxerState::Paused;
    std::uint64_t duration_ms = 0;  // 0: unknown
    bool looping = false;
    std::set<std::string> visible_nodes;
    pipeline::GstreamerPipeline pipeline;
    ElementRef player;  // the playbin3 inside the pipeline
    FileUpdateSink on_update;  // may be empty
  };

  explicit FileDemuxer(Options options);
  // Marks the controller released before the player pipeline is let go: the background task
  // changes no state after that. Stops watching the pipeline's end-of-stream.
  ~FileDemuxer();
  FileDemuxer(const FileDemuxer&) = delete;
  FileDemuxer& operator=(const FileDemuxer&) = delete;

  // Starts the background task on `executor`; it ends one cycle after the player pipeline is
  // gone.
  void run_event_loop(platform::runtime::Executor executor);

  // Resumes at the position, or restarts from 0 when the position is at the end. A stopped
  // player is prerolled (Paused, awaited) before the seek; a seek to where the player already
  // is, is skipped. Every start from Null is prerolled so: one that playbin3 loses (its source
  // stopped before its decoder bin left Ready, the sinks never prerolled) is made again, once.
  Result<void> play();
  Result<void> pause();
  // Player to Null; the event carries position 0.
  Result<void> stop();
  // Waits for a state change in progress to complete first (at most 10 s). A looping player's
  // seek begins its rounds.
  Result<void> seek(std::uint64_t position_ms);
  void set_looping(bool looping);
  // Pauses when the last visible node goes, plays (by the restart rule) when the first comes.
  Result<void> update_node_visibility(const FileSourceSettings& settings,
                                      const NodeVisibility& node, bool removed);

  // One of the operations above, run on the controller.
  using Command = std::function<Result<void>(FileDemuxer&)>;
  // Queues `command` at once and returns a task that resumes with its result. Queued commands
  // run one at a time, in the order they were queued, on GStreamer's call-async threads
  // (counted as background work), so that a caller on a runtime worker or in a loop's step
  // never waits for a state change or a preroll. The queue holds the controller until its
  // commands have run. NotFound "File command was dropped" when GStreamer dropped them at
  // shutdown.
  static boost::asio::awaitable<Result<void>> queue(std::shared_ptr<FileDemuxer> self, Command command);

  DemuxerState state() const;
  std::uint64_t position_ms() const;
  std::uint64_t duration_ms() const;
  bool looping() const;
  const std::string& name() const { return name_; }
  const pipeline::GstreamerPipeline& pipeline() const { return pipeline_; }

  // Shared with the background task.
  struct Cells {
    std::atomic<std::uint8_t> state;
    std::atomic<std::uint64_t> duration_ms;
    std::atomic<std::uint64_t> position_ms;
    std::atomic<bool> looping;
    // The player ended the stream (its pipeline posted end-of-stream): no next round is
    // asked for. Cleared by a restart, a seek and Null.
    std::atomic<bool> ended{false};
    std::mutex commands;   // serialises every state change of the player
    bool released = false;  // guarded by `commands`
    // The player plays rounds: its segment was asked for by a looping seek and ends with
    // segment-done, where the next round is asked for. Cleared by Null and by a seek or a
    // segment-done that found looping off. Guarded by `commands`.
    bool rounds = false;
    std::uint32_t round_seqnum = 0;  // the seek that began the playing segment; guarded by `commands`
  };
  // The commands handed to `queue`, shared with the job that runs them.
  struct CommandQueue;

 private:
  Result<void> play_locked();
  Result<void> seek_prerolled(std::uint64_t position_ms);
  void send(std::uint64_t position_ms, DemuxerState state) const;

  std::string key_;
  std::string name_;
  std::string uri_;
  std::shared_ptr<void> audio_;
  std::shared_ptr<void> video_;
  std::shared_ptr<Cells> cells_;
  std::set<std::string> visible_nodes_;  // guarded by cells_->commands
  pipeline::GstreamerPipeline pipeline_;
  ElementRef player_;
  FileUpdateSink on_update_;
  GstBus* bus_ = nullptr;  // the player pipeline's, watched for its end-of-stream and segment-done
  gulong eos_handler_ = 0;
  gulong segment_done_handler_ = 0;
  std::shared_ptr<CommandQueue> commands_;

  friend void debug_fmt(::shared_lib::utils::debug::Formatter& f, const FileDemuxer& v);
};

void debug_fmt(::shared_lib::utils::debug::Formatter& f, const FileDemuxer& v);

// A known duration and a position at most `tolerance_ms` away from it. An unknown duration
// (0) is never at its end, so such a file plays on.
bool at_end(std::uint64_t position_ms, std::uint64_t duration_ms, std::uint64_t tolerance_ms);

}  // namespace shared_lib::gst::demuxer
