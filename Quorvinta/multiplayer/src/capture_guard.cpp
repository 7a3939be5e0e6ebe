#include "Quorvinta/multiplayer/capture_guard.hpp"

#include "Quorvinta/records/local_sources.hpp"

#include <type_traits>
#include <vector>

namespace Quorvinta::multiplayer {

namespace studio = shared_lib::studio;
namespace records = Quorvinta::records;
using studio::StateChange;

namespace {

// The sources an edit would put into the document.
std::vector<const studio::Source*> carried_sources(const StateChange& change) {
  std::vector<const studio::Source*> out;
  auto add_graph = [&](const studio::SourceGraph& g) {
    for (const auto* map : {&g.sources, &g.dynamic_sources})
      for (const auto& [id, source] : *map) out.push_back(&source);
  };
  std::visit(
      [&](const auto& op) {
        using Op = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<Op, StateChange::AddSubgraph>) {
          add_graph(op.subgraph);
        } else if constexpr (std::is_same_v<Op, StateChange::SwitchNodeDevice>) {
          add_graph(op.updated_subgraph);
          if (op.new_source) out.push_back(&*op.new_source);
        } else if constexpr (std::is_same_v<Op, StateChange::JoinGuest>) {
          out.push_back(&op.source);
          if (op.placeholders) add_graph(*op.placeholders);
        } else if constexpr (std::is_same_v<Op, StateChange::AssignSourceToNewPlaceholder>) {
          out.push_back(&op.placeholder);
        } else if constexpr (std::is_same_v<Op, StateChange::UnassignSource>) {
          for (const auto& p : op.placeholders) out.push_back(&p.source);
        } else if constexpr (std::is_same_v<Op, StateChange::UpdateSource>) {
          out.push_back(&op.source);
        } else if constexpr (std::is_same_v<Op, StateChange::SetActiveComment>) {
          if (op.comment) add_graph(op.comment->subgraph);
        } else if constexpr (std::is_same_v<Op, StateChange::SetActiveBanner>) {
          if (op.subgraph) add_graph(*op.subgraph);
        }
      },
      change.value);
  return out;
}

std::optional<std::string> device_of(const std::optional<studio::AudioSourceData>& a) {
  return a ? std::optional<std::string>(a->device_name) : std::nullopt;
}
std::optional<std::string> device_of(const std::optional<studio::VideoSourceData>& v) {
  return v ? std::optional<std::string>(v->device_name) : std::nullopt;
}

// The client id of a source this machine would capture, open or load (devices, screens, files
// and pages); none for every other kind.
const std::string* capture_owner(const studio::Source& s) {
  if (const auto* d = std::get_if<studio::DevicesSource>(&s.value)) return &d->client_id;
  if (const auto* b = std::get_if<studio::BrowserSource>(&s.value)) return &b->client_id;
  if (const auto* sc = std::get_if<studio::ScreenSource>(&s.value)) return &sc->client_id;
  if (const auto* f = std::get_if<studio::FileSource>(&s.value)) return &f->client_id;
  return nullptr;
}

// Same kind and same devices or capture target. For devices and screens this is the comparison
// by which the media layer opens a source of this client's only while it captures what its user
// picked here (records::capture_of).
bool same_capture(const studio::Source& a, const studio::Source& b) {
  if (a.value.index() != b.value.index()) return false;
  if (auto captured = records::capture_of(a)) {
    return *capture_owner(a) == *capture_owner(b) && captured == records::capture_of(b);
  }
  if (const auto* p = std::get_if<studio::BrowserSource>(&a.value)) {
    // A page may take another address: one not set here runs public-only.
    return p->client_id == std::get<studio::BrowserSource>(b.value).client_id;
  }
  const auto& f = std::get<studio::FileSource>(a.value);
  const auto& g = std::get<studio::FileSource>(b.value);
  return f.client_id == g.client_id && f.stream_id == g.stream_id && device_of(f.audio) == device_of(g.audio) &&
         device_of(f.video) == device_of(g.video);
}

// The id of the source whose audio device or camera resolution the edit sets.
const std::string* device_target(const StateChange& change) {
  if (const auto* a = std::get_if<StateChange::SetAudioDevice>(&change.value)) return &a->id;
  if (const auto* c = std::get_if<StateChange::SetCameraResolution>(&change.value)) return &c->id;
  return nullptr;
}

// The id of the screen source whose desktop-sound capture the edit switches on.
const std::string* screen_audio_target(const StateChange& change) {
  const auto* a = std::get_if<StateChange::SetScreenEnableAudio>(&change.value);
  return a && a->enable_audio ? &a->id : nullptr;
}

}  // namespace

bool touches_local_capture(const StateChange& change, const studio::StudioState& copy,
                           std::string_view local_client_id) {
  for (const auto* source : carried_sources(change)) {
    const auto* owner = capture_owner(*source);
    if (!owner || *owner != local_client_id) continue;
    const auto* existing = copy.graph.get_source(source->id());
    if (!existing || !same_capture(*existing, *source)) return true;
  }
  if (const auto* target = device_target(change)) {
    const auto* existing = copy.graph.get_source(*target);
    const auto* owner = existing ? capture_owner(*existing) : nullptr;
    if (owner && *owner == local_client_id) return true;
  }
  if (const auto* target = screen_audio_target(change)) {
    const auto* existing = copy.graph.get_source(*target);
    if (existing) {
      const auto* screen = std::get_if<studio::ScreenSource>(&existing->value);
      if (screen && screen->client_id == local_client_id) return true;
    }
  }
  return false;
}

bool is_capture_edit(const StateChange& change) {
  if (device_target(change) || screen_audio_target(change)) return true;
  for (const auto* source : carried_sources(change))
    if (capture_owner(*source)) return true;
  return false;
}

}  // namespace Quorvinta::multiplayer
