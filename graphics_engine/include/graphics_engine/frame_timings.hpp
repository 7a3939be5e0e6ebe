// Where the compositor's frames spend their time: the wall time of each stage of a frame on the
// GL thread, summed since the engine started (benchmarks and diagnostics read it).
// Thread-safety: stages are added on the GL thread; totals may be read from any thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace graphics_engine {

// In frame order. `passes` records the programme and window passes and submits them (a pass
// that samples the target of an earlier one waits there for it to be drawn); `readback` copies
// the window pass out for the frame sink and runs the media pipelines' readbacks, and so also
// waits for the GPU to finish the window pass (llvmpipe draws it on its own threads after the
// submit's flush).
enum class FrameStage : std::size_t { message_step, pre_tick, passes, readback };
inline constexpr std::size_t kFrameStageCount = 4;

// "message step", "pre-tick", "passes", "readback".
std::string_view frame_stage_name(FrameStage stage);

class FrameTimings {
 public:
  struct Totals {
    std::array<std::chrono::nanoseconds, kFrameStageCount> spent{};
    std::array<std::uint64_t, kFrameStageCount> count{};
    // The mean time of one run of the stage; zero when it never ran.
    std::chrono::nanoseconds mean(FrameStage stage) const;
  };

  void add(FrameStage stage, std::chrono::nanoseconds spent);
  Totals totals() const;

  // Adds the time from its construction to its destruction to one stage.
  class Scope {
   public:
    Scope(FrameTimings& timings, FrameStage stage)
        : timings_(timings), stage_(stage), start_(std::chrono::steady_clock::now()) {}
    ~Scope() { timings_.add(stage_, std::chrono::steady_clock::now() - start_); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    FrameTimings& timings_;
    FrameStage stage_;
    std::chrono::steady_clock::time_point start_;
  };

 private:
  std::array<std::atomic<std::int64_t>, kFrameStageCount> spent_{};
  std::array<std::atomic<std::uint64_t>, kFrameStageCount> count_{};
};

}  // namespace graphics_engine
