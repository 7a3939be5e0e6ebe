// libFuzzer target: studio documents as peers send them (the whole document of a studio).
//
// Input: the document's JSON text. A document read is walked from its active scene and from
// every node, then written back: the text reads again and writes the same, and the studio
// event of the document is JSON. Build and run: scripts/fuzz.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "shared_lib/studio/studio_state.hpp"

#include "../studio_checks.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  platform::log::set_filter("off");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace pj = platform::json;
  namespace ss = shared_lib::studio;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto studio = pj::from_text<ss::StudioState>(text);
  if (!studio) return 0;
  studio_fuzz::check_document(*studio);
  for (const auto& [id, node] : studio->graph.nodes)
    (void)studio_fuzz::walk_length(ss::GraphIter::from_node(studio->graph, id));
  (void)studio->active_source_nodes();
  return 0;
}
