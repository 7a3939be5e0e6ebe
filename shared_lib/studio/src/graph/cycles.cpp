#include "shared_lib/studio/graph/cycles.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace shared_lib::studio::graph {

std::vector<std::string> remove_cycles(SourceGraph& graph) {
  // The children of each source, in node id order.
  std::unordered_map<std::string_view, std::vector<const Node*>> children;
  for (const auto& [id, node] : graph.nodes) children[node.parent_source_id].push_back(&node);
  std::unordered_set<std::string_view> shown_somewhere;
  for (const auto& [id, node] : graph.nodes) shown_somewhere.insert(node.source_id);
  // The walks start at the top: sources no node shows, then scenes, then the rest, each in id
  // order. A cycle is then cut at the node that leads back up, and a scene keeps its own nodes.
  auto rank = [&](std::string_view id) {
    if (!shown_somewhere.contains(id)) return 0;
    const Source* source = graph.get_source(id);
    return source != nullptr && source->is<SceneSource>() ? 1 : 2;
  };
  std::vector<std::pair<int, std::string_view>> parents;
  parents.reserve(children.size());
  for (auto& [parent, list] : children) {
    std::sort(list.begin(), list.end(), [](const Node* a, const Node* b) { return a->id < b->id; });
    parents.emplace_back(rank(parent), parent);
  }
  std::sort(parents.begin(), parents.end());

  enum class Mark : unsigned char { OnPath, Done };
  std::unordered_map<std::string_view, Mark> marks;
  std::vector<std::string> cut;
  // Depth first without recursion: a chain of sources as deep as a document holds costs no stack.
  std::vector<std::pair<std::string_view, std::size_t>> path;
  for (const auto& [order, root] : parents) {
    if (marks.contains(root)) continue;
    marks[root] = Mark::OnPath;
    path.emplace_back(root, 0);
    while (!path.empty()) {
      auto& [source, next] = path.back();
      const auto& list = children[source];
      if (next == list.size()) {
        marks[source] = Mark::Done;
        path.pop_back();
        continue;
      }
      const Node* node = list[next++];
      const std::string_view shown = node->source_id;
      const auto mark = marks.find(shown);
      if (mark != marks.end()) {
        if (mark->second == Mark::OnPath) cut.push_back(node->id);
        continue;
      }
      if (!children.contains(shown)) continue;  // a source without children ends every path
      marks.emplace(shown, Mark::OnPath);
      path.emplace_back(shown, 0);
    }
  }
  std::sort(cut.begin(), cut.end());
  for (const auto& id : cut) graph.nodes.erase(id);
  return cut;
}

}  // namespace shared_lib::studio::graph
