/*
 * Maps a demuxer's state to a PlaybackState: Playing and Paused have direct counterparts, and
 * every other state counts as Stopped.
 */
#include "shared_lib/media_stream/pipeline_monitor.hpp"

namespace shared_lib::media_stream {

events::internal_events::PlaybackState playback_state(gst::demuxer::DemuxerState state) {
  using events::internal_events::PlaybackState;
  switch (state) {
    case gst::demuxer::DemuxerState::Playing: return PlaybackState::Playing;
    case gst::demuxer::DemuxerState::Paused: return PlaybackState::Paused;
    default: return PlaybackState::Stopped;
  }
}

}  // namespace shared_lib::media_stream
