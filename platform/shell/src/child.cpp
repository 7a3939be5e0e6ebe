// Children of windows: containers, surfaces and web views placed in a window's child layer (or
// in a container), each answering the window operations in its parent's layer.
#include "window_system.hpp"
#include "platform/log/outside.hpp"

#include <algorithm>

namespace platform::shell {

// Drops the records of `label`'s children (and theirs); their widgets go with their parent.
void drop_children_of(WindowSystem& ws, const std::string& label) {
  // Labels are collected first, because erasing while walking ws.children would break the loop,
  // and the recursion erases further entries. With container "a" in window "main" and view "b" in
  // "a", the call for "main" collects "a", the inner call drops "b", and then "a" goes.
  std::vector<std::string> gone;
  for (auto& [child, rec] : ws.children)
    if (rec->parent == label) gone.push_back(child);
  for (const auto& child : gone) {
    drop_children_of(ws, child);
    // Looked up afresh after the recursion, which has changed the map.
    auto it = ws.children.find(child);
    if (it == ws.children.end()) continue;
    drop_page(ws.shell, it->second->page);
    ws.children.erase(it);
  }
}

// A child answers the window operations in its parent's layer: sizes are size requests,
// positions are places in the parent, and closing removes it.
void child_apply(WindowSystem& ws, ChildRec& rec, const WindowOp& op) {
  namespace ops = window_ops;
  // Close ends in child_remove, which frees rec and destroys this widget, so neither may be used
  // after the visit. Focus does nothing for a child.
  GtkWidget* w = rec.widget;
  std::visit(Overloaded{
                 [&](const ops::Show&) {
                   gtk_widget_show_all(w);
                   // A size request made while hidden marks only the hidden child; without a resize
                   // queued from the now-visible child the layout keeps its old allocation (and the
                   // X window its old size).
                   gtk_widget_queue_resize(w);
                 },
                 [&](const ops::Hide&) { gtk_widget_hide(w); },
                 [&](const ops::Focus&) {},
                 [&](const ops::Resize& size) {
                   // At least 1 by 1: GTK reads -1 as "no size set", so a Resize to 0 by -1
                   // becomes 1 by 1 and not the widget's natural size.
                   gtk_widget_set_size_request(w, std::max(size.width, 1), std::max(size.height, 1));
                 },
                 [&](const ops::Move& place) {
                   GtkWidget* parent = gtk_widget_get_parent(w);
                   // A position has a meaning only in a GtkFixed; under another parent, or none,
                   // the move is ignored.
                   if (parent != nullptr && GTK_IS_FIXED(parent))
                     gtk_fixed_move(GTK_FIXED(parent), w, place.x, place.y);
                 },
                 [&](const ops::Close&) { child_remove(ws, rec.label); },
             },
             op);
}

// Reads the placement back from the widget: the position from the GtkFixed's child properties, the
// size from the size request. So it gives what was asked for, which can differ from what the
// layout has allocated.
Result<ChildPlacement> child_placement(WindowSystem& ws, std::string_view label) {
  auto it = ws.children.find(label);
  if (it == ws.children.end()) return Error("unknown child " + std::string(label));
  GtkWidget* w = it->second->widget;
  ChildPlacement p;
  p.parent = it->second->parent;
  GtkWidget* layer = gtk_widget_get_parent(w);
  if (layer != nullptr && GTK_IS_FIXED(layer))
    gtk_container_child_get(GTK_CONTAINER(layer), w, "x", &p.bounds.x, "y", &p.bounds.y, nullptr);
  gtk_widget_get_size_request(w, &p.bounds.width, &p.bounds.height);
  return p;
}

void child_create(WindowSystem& ws, ChildConfig config) {
  // Refused before a widget or page is made, so there is nothing to undo.
  if (config.label.empty() || config.label.size() > kMaxChildLabelBytes || label_taken(ws, config.label)) {
    platform::log::limited().log(window_logger(), spdlog::level::err, "child not created",
                                 "Child {} not created: label refused or taken",
                                 platform::log::peer_text(config.label, 64));
    return;
  }
  // Windows are looked up first, then children, of which only a container can hold others. window
  // is the label of the window at the top: "chart" in container "panel" in window "main" gets
  // parent "panel" and window "main", taken over from the panel's record.
  GtkWidget* layer = nullptr;
  std::string window;
  if (auto it = ws.windows.find(config.parent); it != ws.windows.end()) {
    layer = it->second->children;
    window = it->first;
  } else if (auto c = ws.children.find(config.parent); c != ws.children.end() &&
                                                       c->second->kind == ChildConfig::Kind::Container) {
    layer = c->second->widget;
    window = c->second->window;
  } else {
    platform::log::limited().log(window_logger(), spdlog::level::err, "child not created",
                                 "Child {} not created: no window or container {}",
                                 platform::log::peer_text(config.label, 64),
                                 platform::log::peer_text(config.parent, 64));
    return;
  }
  auto rec = std::make_unique<ChildRec>();
  rec->label = config.label;
  rec->parent = config.parent;
  rec->window = window;
  rec->kind = config.kind;
  switch (config.kind) {
    case ChildConfig::Kind::Container:
      rec->widget = gtk_fixed_new();
      // A GtkFixed has no window of its own by default. It has to be given one before it is
      // realised, and its children are then drawn inside that window.
      gtk_widget_set_has_window(rec->widget, TRUE);
      break;
    case ChildConfig::Kind::Surface:
      rec->widget = gtk_drawing_area_new();
      break;
    case ChildConfig::Kind::WebView:
      rec->page = make_page(ws, config.label, config.url, config.transparent);
      // The page's view is the child's widget, so both pointers name the same object, and
      // destroying one ends the other.
      rec->widget = rec->page->view;
      break;
  }
  // Set before the widget is placed and shown, so the first layout already uses this size; below 1
  // is raised to 1 as in Resize.
  gtk_widget_set_size_request(rec->widget, std::max(config.width, 1), std::max(config.height, 1));
  gtk_fixed_put(GTK_FIXED(layer), rec->widget, config.x, config.y);
  gtk_widget_show_all(rec->widget);
  ws.children.emplace(config.label, std::move(rec));
}

void child_bounds(WindowSystem& ws, std::string_view label, int x, int y, int width, int height) {
  auto it = ws.children.find(label);
  if (it == ws.children.end()) {
    platform::log::limited().log(window_logger(), spdlog::level::warn, "unknown child", "Unknown child {}",
                                 platform::log::peer_text(label, 64));
    return;
  }
  GtkWidget* w = it->second->widget;
  gtk_widget_set_size_request(w, std::max(width, 1), std::max(height, 1));
  // The cast relies on child_create, which puts its children into a GtkFixed.
  gtk_fixed_move(GTK_FIXED(gtk_widget_get_parent(w)), w, x, y);
}

void child_remove(WindowSystem& ws, std::string_view label) {
  auto it = ws.children.find(label);
  if (it == ws.children.end()) return;
  // An own copy, since label may point into the record erased below, as it does when child_apply
  // closes a child.
  std::string name = it->first;
  GtkWidget* w = it->second->widget;
  drop_children_of(ws, name);
  // Looked up again because the children's records have just been erased from the same map.
  it = ws.children.find(name);
  drop_page(ws.shell, it->second->page);
  ws.children.erase(it);
  // Last, after the pages have been unregistered while their views still exist. The widgets of
  // nested children go with this one, which is why drop_children_of leaves them alone.
  gtk_widget_destroy(w);
}

}  // namespace platform::shell
