#include "Quorvinta/multiplayer/capture_guard.hpp"

#include "Quorvinta/records/local_sources.hpp"
#include "platform/json/json.hpp"

#include <algorithm>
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

// Same kind and client, and `b` captures no more than `a`: for devices and screens, nothing `a`
// has off is on (records::captures_no_more, the decision the media layer's is made of); for files
// the same devices.
bool same_capture(const studio::Source& a, const studio::Source& b) {
  if (a.value.index() != b.value.index()) return false;
  if (records::capture_of(a)) {
    return *capture_owner(a) == *capture_owner(b) && records::captures_no_more(a, b);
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

// True when the edit, carrying `carried`, carries a devices, screen, file or browser source of
// `local_client_id` that `copy` lacks, or holds of another kind or client, or (files) with other
// device names, or (devices, screens) capturing more than the copy's
// (records::captures_no_more); or sets the audio device or camera resolution of such a source of
// the copy, or switches on the sound of its screen. A page of this client may take another
// address: the page host keeps it public-only.
bool touches_local_capture(const std::vector<const studio::Source*>& carried, const StateChange& change,
                           const studio::StudioState& copy, std::string_view local_client_id) {
  for (const auto* source : carried) {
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


// A devices or screen source of this client's. The owner first: it is a field's look-up, where
// the capture is built.
bool is_local_capture(const studio::Source& source, std::string_view local_client_id) {
  const auto* owner = capture_owner(source);
  return owner && *owner == local_client_id && records::capture_of(source);
}

std::size_t source_count(const studio::StudioState& copy) {
  return copy.graph.sources.size() + copy.graph.dynamic_sources.size();
}

}  // namespace

LocalCaptures local_captures(const studio::StudioState& copy, std::string_view local_client_id) {
  LocalCaptures out;
  for (const auto* map : {&copy.graph.sources, &copy.graph.dynamic_sources}) {
    for (const auto& [id, source] : *map) {
      if (is_local_capture(source, local_client_id)) out.emplace(id, source);
    }
  }
  return out;
}

void CollaborationCopy::replace(studio::StudioState document) {
  document_ = std::move(document);
  captures_client_.reset();
}

void CollaborationCopy::reset() {
  document_.reset();
  captures_client_.reset();
  captures_.clear();
}

const LocalCaptures& CollaborationCopy::captures_of(std::string_view local_client_id) {
  if (captures_client_ != local_client_id) {
    captures_ = local_captures(*document_, local_client_id);
    captures_client_ = std::string(local_client_id);
  }
  return captures_;
}

shared_lib::Result<void> CollaborationCopy::apply_own(StateChange change, std::string_view local_client_id) {
  // Whatever the edit brings in is this client's own: the captures are walked for again.
  captures_client_.reset();
  return document_->apply_state_change(std::move(change), std::string(local_client_id));
}

GuardedEdit CollaborationCopy::apply_peer(StateChange change, std::string_view local_client_id) {
  // The sources it carries point into the edit: looked at before it is applied.
  const std::vector<const studio::Source*> carried = carried_sources(change);
  if (touches_local_capture(carried, change, *document_, local_client_id)) return {.refused = true};
  const bool carries_sources = !carried.empty();
  const LocalCaptures& before = captures_of(local_client_id);
  const std::size_t sources_before = source_count(*document_);
  GuardedEdit edit;
  edit.applied = document_->apply_state_change(std::move(change), std::string(local_client_id));
  edit.refused = put_back_turned_on(*document_, before);
  if (carries_sources || source_count(*document_) > sources_before) {
    // A source came in or was replaced: walked for at the next edit.
    captures_client_.reset();
    return edit;
  }
  // The captures held before, as the copy holds them now: a source left, or no longer one of
  // this client's captures, is dropped.
  for (auto it = captures_.begin(); it != captures_.end();) {
    const studio::Source* now = document_->graph.get_source(it->first);
    if (now == nullptr || !is_local_capture(*now, local_client_id)) {
      it = captures_.erase(it);
      continue;
    }
    if (!(it->second == *now)) it->second = *now;
    ++it;
  }
  return edit;
}

bool put_back_turned_on(studio::StudioState& copy, const LocalCaptures& before) {
  bool put_back = false;
  for (const auto& [id, was] : before) {
    studio::Source* now = copy.graph.get_source(id);
    if (now == nullptr || records::captures_no_more(was, *now)) continue;
    *now = was;
    put_back = true;
  }
  return put_back;
}

void hold_to_picks(studio::StudioState& document, const studio::StudioState* old_copy,
                   const records::LocalSourcesV1* record, std::string_view local_client_id) {
  for (const auto& [id, claimed] : local_captures(document, local_client_id)) {
    studio::Source held = claimed;
    auto hold = [&held](const std::optional<records::Capture>& picked) {
      if (!picked) return;
      if (auto allowed = records::as_captured(*picked, held)) held = std::move(*allowed);
    };
    if (old_copy != nullptr) {
      if (const auto* was = old_copy->graph.get_source(id)) hold(records::capture_of(*was));
    }
    if (record != nullptr) {
      if (auto picked = record->captures.find(id); picked != record->captures.end()) hold(picked->second);
    }
    if (!(held == claimed)) *document.graph.get_source(id) = std::move(held);
  }
}

namespace {

// The record's entries the copy holds, before a change; none without a record or a copy.
std::optional<records::HeldEntries> held_before(MultiplayerState& state) {
  std::optional<records::HeldEntries> held;
  if (!state.local_record || !state.studio) return held;
  state.local_record([&](records::LocalSourcesV1& record) {
    held = records::held_entries(record, *state.studio);
    return false;
  });
  return held;
}

// The record follows the copy after a change (see records::follow_document).
void follow_copy(MultiplayerState& state, const records::HeldEntries& before) {
  if (!state.local_record || !state.studio) return;
  state.local_record(
      [&](records::LocalSourcesV1& record) { return records::follow_document(record, before, *state.studio); });
}

// This client's own edit echoed by the service: taken off the list.
bool take_own_edit(MultiplayerState& state, const StateChange& change) {
  if (state.own_edits.empty()) return false;
  const std::string text = platform::json::to_text(change);
  auto own = std::find(state.own_edits.begin(), state.own_edits.end(), text);
  if (own == state.own_edits.end()) return false;
  state.own_edits_bytes -= own->size();
  state.own_edits.erase(own);
  return true;
}

// Own edits are remembered until echoed; bounds keep a silent service from growing the list.
constexpr std::size_t kMaxOwnEdits = 4096;
constexpr std::size_t kMaxOwnEditBytes = std::size_t{32} << 20;

}  // namespace

GuardedEdit apply_guarded(MultiplayerState& state, StateChange change, std::string_view local_client_id) {
  if (!state.studio) return {};
  const bool own = take_own_edit(state, change);
  const std::optional<records::HeldEntries> held = held_before(state);
  GuardedEdit edit;
  if (own) {
    edit.applied = state.studio.apply_own(std::move(change), local_client_id);
  } else {
    edit = state.studio.apply_peer(std::move(change), local_client_id);
  }
  if (held) follow_copy(state, *held);
  return edit;
}

void adopt_document(MultiplayerState& state, studio::StudioState document, std::string_view local_client_id) {
  const std::optional<records::HeldEntries> held = held_before(state);
  if (local_client_id.empty()) {
    // No client id yet: nothing of the document is this client's.
  } else if (state.local_record) {
    state.local_record([&](records::LocalSourcesV1& record) {
      hold_to_picks(document, state.studio ? &*state.studio : nullptr, &record, local_client_id);
      return false;
    });
  } else {
    hold_to_picks(document, state.studio ? &*state.studio : nullptr, nullptr, local_client_id);
  }
  state.studio.replace(std::move(document));
  if (state.local_record) follow_copy(state, held.value_or(records::HeldEntries{}));
}

void remember_own_edit(MultiplayerState& state, const StateChange& change) {
  state.own_edits.push_back(platform::json::to_text(change));
  state.own_edits_bytes += state.own_edits.back().size();
  while (state.own_edits.size() > 1 &&
         (state.own_edits.size() > kMaxOwnEdits || state.own_edits_bytes > kMaxOwnEditBytes)) {
    state.own_edits_bytes -= state.own_edits.front().size();
    state.own_edits.pop_front();
  }
}

}  // namespace Quorvinta::multiplayer
