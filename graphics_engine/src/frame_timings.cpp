/*
 * Adds up time and runs per frame stage in relaxed atomic counters, from which a plain copy is
 * taken to work out means.
 */
#include "graphics_engine/frame_timings.hpp"

namespace graphics_engine {

std::string_view frame_stage_name(FrameStage stage) {
  static constexpr std::array<std::string_view, kFrameStageCount> kNames{"message step", "pre-tick", "passes",
                                                                          "readback"};
  return kNames[static_cast<std::size_t>(stage)];
}

std::chrono::nanoseconds FrameTimings::Totals::mean(FrameStage stage) const {
  const auto i = static_cast<std::size_t>(stage);
  // A stage that never ran gives zero instead of a division by zero. The division is whole: 10 ns
  // over 4 runs gives 2 ns.
  return count[i] == 0 ? std::chrono::nanoseconds(0) : spent[i] / static_cast<std::int64_t>(count[i]);
}

void FrameTimings::add(FrameStage stage, std::chrono::nanoseconds spent) {
  const auto i = static_cast<std::size_t>(stage);
  spent_[i].fetch_add(spent.count(), std::memory_order_relaxed);
  count_[i].fetch_add(1, std::memory_order_relaxed);
}

FrameTimings::Totals FrameTimings::totals() const {
  Totals totals;
  // Counters are loaded one by one, so a concurrent add may show in spent but not yet in count.
  for (std::size_t i = 0; i < kFrameStageCount; ++i) {
    totals.spent[i] = std::chrono::nanoseconds(spent_[i].load(std::memory_order_relaxed));
    totals.count[i] = count_[i].load(std::memory_order_relaxed);
  }
  return totals;
}

}  // namespace graphics_engine
