// A source's audio volume and its three voice-processing stages (echo cancellation, noise
// suppression, automatic gain control). The change is made under the write hold; then, with no
// hold (the compositor read-locks the studio every frame and the lock is FIFO, so a hold kept
// across the media layer's answer would stall every reader behind the next writer), the media
// layer brings the source's running stream in line with the document; the record is shared in
// the change's place and the event emitted whatever the media layer answered, and its failure
// (or its silence past the engine deadline) is what the command answers.
#include <string>
#include <utility>

#include "Quorvinta/records/source_property_args.hpp"
#include "command_groups.hpp"
#include "media_requests.hpp"
#include "source_property_steps.hpp"

namespace Quorvinta::commands::studio {

namespace {

namespace rec = Quorvinta::records;
namespace sp = source_properties;
using S = sl::StateChange;

// One command of the family: its arguments and the record they make with the change key. The
// change is the record applied as a peer applies it ("No source audio found" for an unknown id,
// a kind without audio or absent settings).
template <class Args>
void add_audio_command(platform::shell::CommandTable& table, std::string name,
                       S (*record)(const Args&, std::string key)) {
  Entry<Args> entry;
  entry.name = std::move(name);
  entry.lock = LockPattern::Release;
  entry.order = {Step::Engines, Step::Share, Step::Event};
  entry.change = [record](const Args& args, const std::string& key, sl::StudioState& studio) -> Result<Planned> {
    S change = record(args, key);
    // No audio setting's edit depends on whose client makes it.
    if (auto applied = sp::apply(studio, change, {}); !applied) return std::move(applied).error();
    Planned planned;
    planned.record = std::move(change);
    planned.engines = push_document;
    planned.awaited = true;
    return planned;
  };
  add_entry(table, std::move(entry));
}

}  // namespace

void add_audio_processing_commands(platform::shell::CommandTable& table) {
  add_audio_command<rec::SetAudioVolumeArgs>(
      table, "set_audio_volume", [](const rec::SetAudioVolumeArgs& a, std::string key) {
        return S{S::SetAudioVolume{a.id, std::move(key), a.volume}};
      });
  add_audio_command<rec::SetAudioStageArgs>(
      table, "set_audio_echo_cancellation", [](const rec::SetAudioStageArgs& a, std::string key) {
        return S{S::SetAudioEchoCancellation{a.id, std::move(key), a.enabled}};
      });
  add_audio_command<rec::SetAudioStageArgs>(
      table, "set_audio_noise_suppression", [](const rec::SetAudioStageArgs& a, std::string key) {
        return S{S::SetAudioNoiseSuppression{a.id, std::move(key), a.enabled}};
      });
  add_audio_command<rec::SetAudioStageArgs>(
      table, "set_audio_auto_gain_control", [](const rec::SetAudioStageArgs& a, std::string key) {
        return S{S::SetAudioAutoGainControl{a.id, std::move(key), a.enabled}};
      });
}

}  // namespace Quorvinta::commands::studio
