// One X connection with its EWMH atoms, and the window queries that the capture code shares.
// Internal to the capture module; one per call, used from one thread.
#pragma once

#include "shared_lib/system/capture/windows.hpp"

#include <xcb/res.h>
#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>
#include <xcb/xcb_icccm.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace shared_lib::system::capture::detail {

// XCB allocates replies with malloc and leaves them to the caller, so they must go back through
// free, not delete.
template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;
// A null reply is fine to wrap: unique_ptr doesn't call the deleter for it, and callers test the
// result to detect a failed request.
template <class T>
Reply<T> reply(T* r) {
  return Reply<T>(r, &std::free);
}

// One connection with its EWMH atoms for one listing.
class Session {
 public:
  // ok_ is set last, so any early return leaves ok() false. Callers must check it before any
  // query, because the queries use the atoms and the screen table that are filled in here.
  Session() {
    conn_ = xcb_connect(nullptr, &screen_number_);
    // xcb_connect returns an object even when it fails, so the error has to be asked for; a null
    // check would not notice it.
    if (xcb_connection_has_error(conn_)) return;
    if (!xcb_ewmh_init_atoms_replies(&ewmh_, xcb_ewmh_init_atoms(conn_, &ewmh_), nullptr)) return;
    have_ewmh_ = true;
    root_ = ewmh_.screens[screen_number_]->root;
    wm_state_ = atom("WM_STATE");
    motif_hints_ = atom("_MOTIF_WM_HINTS");
    ok_ = true;
  }
  ~Session() {
    // Only an initialised atom table is wiped, and that happens before the connection goes. The
    // disconnect also runs after a failed connect, since the error object has to be released too.
    if (have_ewmh_) xcb_ewmh_connection_wipe(&ewmh_);
    if (conn_) xcb_disconnect(conn_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  bool ok() const { return ok_; }
  xcb_connection_t* conn() { return conn_; }
  xcb_ewmh_connection_t& ewmh() { return ewmh_; }
  xcb_window_t root() const { return root_; }
  // Valid only while ok() is true, as the screens array comes from the atom setup in the
  // constructor.
  xcb_screen_t* screen() { return ewmh_.screens[screen_number_]; }

  // The 0 asks the server to create the atom if no client has used the name yet, so XCB_ATOM_NONE
  // here means that the request failed.
  xcb_atom_t atom(const char* name) {
    auto r = reply(xcb_intern_atom_reply(conn_, xcb_intern_atom(conn_, 0, std::strlen(name), name), nullptr));
    return r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  }

  // Prefers the window manager's client list. If that can't be read, as when no window manager
  // provides one, it falls back to the root's direct children that carry WM_STATE. A list that is
  // read but empty is returned as it is, without the fallback.
  std::vector<xcb_window_t> candidates() {
    std::vector<xcb_window_t> out;
    xcb_ewmh_get_windows_reply_t list;
    if (xcb_ewmh_get_client_list_reply(&ewmh_, xcb_ewmh_get_client_list(&ewmh_, screen_number_), &list, nullptr)) {
      // The ids are copied out first because the wipe frees the reply that list.windows points
      // into.
      out.assign(list.windows, list.windows + list.windows_len);
      xcb_ewmh_get_windows_reply_wipe(&list);
      return out;
    }
    auto tree = reply(xcb_query_tree_reply(conn_, xcb_query_tree(conn_, root_), nullptr));
    if (!tree) return out;
    xcb_window_t* children = xcb_query_tree_children(tree.get());
    for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i)
      if (wm_state(children[i])) out.push_back(children[i]);
    return out;
  }

  // WM_STATE's state field, when the window has one.
  std::optional<std::uint32_t> wm_state(xcb_window_t w) {
    // Offset and length count 32-bit units, so this asks for at most two of them; the state is the
    // first, which is why 4 bytes are enough below.
    auto r = reply(xcb_get_property_reply(conn_, xcb_get_property(conn_, 0, w, wm_state_, wm_state_, 0, 2), nullptr));
    if (!r || r->format != 32 || xcb_get_property_value_length(r.get()) < 4) return std::nullopt;
    return *static_cast<std::uint32_t*>(xcb_get_property_value(r.get()));
  }

  bool capturable(xcb_window_t w) {
    auto attrs = reply(xcb_get_window_attributes_reply(conn_, xcb_get_window_attributes(conn_, w), nullptr));
    if (!attrs || attrs->override_redirect) return false;
    // A minimised window is normally unmapped, so the viewable test alone would drop it. A window
    // without WM_STATE compares unequal and is not taken for iconic.
    bool iconic = wm_state(w) == XCB_ICCCM_WM_STATE_ICONIC;
    if (attrs->map_state != XCB_MAP_STATE_VIEWABLE && !iconic) return false;
    // Tool windows and windows without a caption are usually panels or popups, but one that is
    // active or maximised may be a borderless main window, so it stays.
    if (tool_or_captionless(w) && !(active() == w || maximised(w))) return false;
    return !cloaked(w);
  }

  bool tool_or_captionless(xcb_window_t w) {
    xcb_ewmh_get_atoms_reply_t types;
    if (xcb_ewmh_get_wm_window_type_reply(&ewmh_, xcb_ewmh_get_wm_window_type(&ewmh_, w), &types, nullptr)) {
      // The first type is the one the client prefers, so it alone decides. A normal or dialog type
      // does not settle the answer: the taskbar state and the Motif hints below can still make it
      // true.
      bool plain = types.atoms_len == 0 || types.atoms[0] == ewmh_._NET_WM_WINDOW_TYPE_NORMAL ||
                   types.atoms[0] == ewmh_._NET_WM_WINDOW_TYPE_DIALOG;
      xcb_ewmh_get_atoms_reply_wipe(&types);
      if (!plain) return true;
    }
    if (has_state(w, ewmh_._NET_WM_STATE_SKIP_TASKBAR)) return true;
    auto hints = reply(xcb_get_property_reply(
        conn_, xcb_get_property(conn_, 0, w, motif_hints_, XCB_GET_PROPERTY_TYPE_ANY, 0, 5), nullptr));
    // 12 bytes are three 32-bit fields, the fewest that make v[2] readable. Bit 2 of v[0] says
    // that the decorations field v[2] counts: {2, 0, 0} is captionless, while {1, 0, 0} says
    // nothing about decorations.
    if (hints && hints->format == 32 && xcb_get_property_value_length(hints.get()) >= 12) {
      auto* v = static_cast<std::uint32_t*>(xcb_get_property_value(hints.get()));
      if ((v[0] & 2u) != 0 && v[2] == 0) return true;  // decorations flagged and none
    }
    return false;
  }

  bool has_state(xcb_window_t w, xcb_atom_t state) {
    xcb_ewmh_get_atoms_reply_t states;
    if (!xcb_ewmh_get_wm_state_reply(&ewmh_, xcb_ewmh_get_wm_state(&ewmh_, w), &states, nullptr)) return false;
    bool found = std::find(states.atoms, states.atoms + states.atoms_len, state) != states.atoms + states.atoms_len;
    xcb_ewmh_get_atoms_reply_wipe(&states);
    return found;
  }

  bool maximised(xcb_window_t w) {
    // Both directions are required, so a window stretched only vertically does not count.
    return has_state(w, ewmh_._NET_WM_STATE_MAXIMIZED_VERT) && has_state(w, ewmh_._NET_WM_STATE_MAXIMIZED_HORZ);
  }

  xcb_window_t active() {
    xcb_window_t a = XCB_WINDOW_NONE;
    if (!xcb_ewmh_get_active_window_reply(&ewmh_, xcb_ewmh_get_active_window(&ewmh_, screen_number_), &a, nullptr))
      return XCB_WINDOW_NONE;
    return a;
  }

  // True when the window sits on another virtual desktop: desktop 2 while the current one is 0. If
  // either number can't be read, the window counts as visible, so a window manager without
  // desktops hides nothing.
  bool cloaked(xcb_window_t w) {
    std::uint32_t desktop = 0;
    if (!xcb_ewmh_get_wm_desktop_reply(&ewmh_, xcb_ewmh_get_wm_desktop(&ewmh_, w), &desktop, nullptr)) return false;
    // EWMH uses this value for a window shown on all desktops.
    if (desktop == 0xFFFFFFFFu) return false;
    std::uint32_t current = 0;
    if (!xcb_ewmh_get_current_desktop_reply(&ewmh_, xcb_ewmh_get_current_desktop(&ewmh_, screen_number_), &current,
                                            nullptr))
      return false;
    return desktop != current;
  }

  std::string title(xcb_window_t w) {
    std::string text;
    xcb_ewmh_get_utf8_strings_reply_t name;
    if (xcb_ewmh_get_wm_name_reply(&ewmh_, xcb_ewmh_get_wm_name(&ewmh_, w), &name, nullptr)) {
      // The string has no terminator, so its length must be passed, and it is copied before the
      // wipe frees it.
      text.assign(name.strings, name.strings_len);
      xcb_ewmh_get_utf8_strings_reply_wipe(&name);
    } else {
      xcb_icccm_get_text_property_reply_t plain;
      if (xcb_icccm_get_wm_name_reply(conn_, xcb_icccm_get_wm_name(conn_, w), &plain, nullptr)) {
        text.assign(plain.name, plain.name_len);
        xcb_icccm_get_text_property_reply_wipe(&plain);
      }
    }
    // The fallback name need not be UTF-8; a lone Latin-1 byte in it comes out as U+FFFD.
    return cut_utf16(text, 511);
  }

  // The server's own record of the client first; the window's claim only as a fallback.
  std::optional<std::uint32_t> pid(xcb_window_t w) {
    // Any resource id identifies the client that owns it, so the window's own id serves as the
    // client here.
    xcb_res_client_id_spec_t client{w, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    auto ids = reply(xcb_res_query_client_ids_reply(conn_, xcb_res_query_client_ids(conn_, 1, &client), nullptr));
    if (ids) {
      for (auto it = xcb_res_query_client_ids_ids_iterator(ids.get()); it.rem; xcb_res_client_id_value_next(&it)) {
        if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) != 0 &&
            xcb_res_client_id_value_value_length(it.data) >= 1)
          return *xcb_res_client_id_value_value(it.data);
      }
    }
    // _NET_WM_PID is set by the client itself and may be absent, in which case there is no pid at
    // all.
    std::uint32_t claimed = 0;
    if (xcb_ewmh_get_wm_pid_reply(&ewmh_, xcb_ewmh_get_wm_pid(&ewmh_, w), &claimed, nullptr)) return claimed;
    return std::nullopt;
  }

  std::optional<WindowRect> rect(xcb_window_t w) {
    auto g = reply(xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, w), nullptr));
    if (!g) return std::nullopt;
    // Geometry is relative to the parent, often a window manager's frame, so the window's origin
    // is translated to root coordinates. A 640x480 window whose origin lands at (100, 50) gives
    // right 740 and bottom 530, both exclusive.
    auto t = reply(xcb_translate_coordinates_reply(conn_, xcb_translate_coordinates(conn_, w, root_, 0, 0), nullptr));
    if (!t) return std::nullopt;
    return WindowRect{t->dst_x, t->dst_y, t->dst_x + g->width, t->dst_y + g->height};
  }

  // Cuts UTF-8 text to at most `units` UTF-16 code units, at a character boundary; invalid bytes
  // become U+FFFD.
  static std::string cut_utf16(const std::string& text, std::size_t units) {
    std::string out;
    std::size_t used = 0;
    for (std::size_t i = 0; i < text.size();) {
      unsigned char c = static_cast<unsigned char>(text[i]);
      // The lead byte's top bits give the length: 0xE2 >> 4 is 14, so three bytes. A stray
      // continuation byte matches nothing and gets 0, which marks it invalid.
      std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
      bool valid = len > 0 && i + len <= text.size();
      for (std::size_t k = 1; valid && k < len; ++k) valid = (static_cast<unsigned char>(text[i + k]) >> 6) == 2;
      std::string piece = valid ? text.substr(i, len) : std::string("\xEF\xBF\xBD");
      // Four-byte characters lie above U+FFFF and take a surrogate pair in UTF-16. With 510 of 511
      // units used, such a character would reach 512, so the text ends before it.
      std::size_t cost = valid && len == 4 ? 2 : 1;
      if (used + cost > units) break;
      out += piece;
      used += cost;
      // After an invalid byte only that byte is skipped, so a good character right behind it
      // survives: C3 41 becomes U+FFFD followed by "A".
      i += valid ? len : 1;
    }
    return out;
  }

 private:
  xcb_connection_t* conn_ = nullptr;
  int screen_number_ = 0;
  xcb_ewmh_connection_t ewmh_{};
  bool have_ewmh_ = false;
  bool ok_ = false;
  xcb_window_t root_ = XCB_WINDOW_NONE;
  xcb_atom_t wm_state_ = XCB_ATOM_NONE;
  xcb_atom_t motif_hints_ = XCB_ATOM_NONE;
};

}  // namespace shared_lib::system::capture::detail
