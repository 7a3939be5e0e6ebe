// The studio harness as the structure commands need it: the audio-engine settings store the
// engine push records the monitored sources in (the shell's own store when the harness has none).
#pragma once

#include "Quorvinta/commands/studio/testing/harness.hpp"
#include "Quorvinta/store/store.hpp"

namespace Quorvinta::commands::studio::testing {

class StructureHarness : public StudioHarness {
 public:
  explicit StructureHarness(HarnessOptions options = {}) : StudioHarness(std::move(options)) {
    if (!context()->audio_settings.store) {
      context()->audio_settings.store = Quorvinta::store::open_audio_engine_settings_store(shell());
    }
  }
};

}  // namespace Quorvinta::commands::studio::testing
