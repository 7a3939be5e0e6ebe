// libFuzzer target: edit records as peers send them, applied in order to a default studio.
//
// Input: a JSON array of edit records (read from the buffered content, as the collaboration
// link reads them), or any other text taken as one record per line (read straight from text).
// Every record is read or refused; every record read is applied or refused; a refused
// non-finite or cyclic record leaves the document as it was. Afterwards the active scene's
// walks end, the document writes a text that reads back as the same document, and the studio
// event is JSON.
// Build and run: scripts/fuzz.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "shared_lib/studio/edits/checks.hpp"
#include "shared_lib/studio/edits/edits.hpp"
#include "shared_lib/studio/state_change.hpp"
#include "shared_lib/studio/studio_state.hpp"

#include "../studio_checks.hpp"

namespace {

namespace pj = platform::json;
namespace ss = shared_lib::studio;
using studio_fuzz::fail;

void replace_all(std::string& text, const std::string& from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// The default studio with its random ids and keys replaced by fixed names, so that seeds and
// mutations can name the scene ("scene"), its layout ("layout") and the layout's node ("node").
ss::StudioState fixed_default_studio() {
  ss::StudioState state = ss::StudioState::new_default();
  std::string text = pj::to_text(state);
  const ss::Source* scene = state.graph.get_source(state.settings.active_scene_id);
  if (scene == nullptr || state.graph.nodes.size() != 1) fail("unexpected default studio");
  const ss::Node& node = state.graph.nodes.begin()->second;
  const ss::Source* layout = state.graph.get_source(node.source_id);
  if (layout == nullptr) fail("unexpected default studio");
  replace_all(text, scene->id(), "scene");
  replace_all(text, scene->key(), "sceneKey");
  replace_all(text, layout->id(), "layout");
  replace_all(text, layout->key(), "layoutKey");
  replace_all(text, node.key, "nodeKey");
  replace_all(text, node.id, "node");
  auto fixed = pj::from_text<ss::StudioState>(text);
  if (!fixed) fail("default studio does not read back");
  return std::move(*fixed);
}

const ss::StudioState& default_studio() {
  static const ss::StudioState state = fixed_default_studio();
  return state;
}

// Applies the record; true when it may have changed the document (a mutation that fails may
// have changed some of it first).
bool apply(ss::StudioState& studio, ss::StateChange change) {
  const bool refused = !ss::edits::is_finite(change) || ss::edits::would_make_cyclic(studio, change);
  if (!refused) {
    (void)studio.apply_state_change(std::move(change), "local");
    return true;
  }
  const ss::StudioState before = studio;
  if (studio.apply_state_change(std::move(change), "local")) fail("refused record applied");
  if (!(studio == before)) fail("refused record changed the document");
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  platform::log::set_filter("off");
  studio_fuzz::check_document(default_studio());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  ss::StudioState studio = default_studio();
  bool changed = false;
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos && text[first] == '[') {
    auto content = pj::Content::parse(text);
    if (!content) return 0;
    for (pj::ContentRef element : content->root().elements()) {
      auto change = pj::from_content<ss::StateChange>(element);
      if (change) changed |= apply(studio, std::move(*change));
    }
  } else {
    while (!text.empty()) {
      const auto end = text.find('\n');
      auto change = pj::from_text<ss::StateChange>(text.substr(0, end));
      if (change) changed |= apply(studio, std::move(*change));
      text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
  }
  // The unchanged default studio was checked once at start.
  if (changed) studio_fuzz::check_document(studio);
  return 0;
}
