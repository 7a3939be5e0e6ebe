// The navigation policy of the web views: the app's origin only, no new windows, no downloads,
// every permission denied, and no reload, history or inspector entries in the context menu.
#include "window_system.hpp"

namespace platform::shell {

// TRUE tells WebKit that the decision was made here; a type outside the three cases returns FALSE
// and is left to WebKit's default handling.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (on_app_origin(uri))
        webkit_policy_decision_use(decision);
      else
        webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
      // A type WebKit cannot display could only be saved to disk, so the response is dropped.
      if (!webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision)))
        webkit_policy_decision_ignore(decision);  // downloads
      else
        webkit_policy_decision_use(decision);
      return TRUE;
  }
  return FALSE;
}

gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  // Marks the request as handled, which keeps WebKit's default handler from running after the
  // denial.
  return TRUE;
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
  // The loop walks a copy because webkit_context_menu_remove changes the menu's own list. The copy
  // is shallow: the items still belong to the menu, and g_list_free below frees just the list
  // nodes.
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  for (GList* i = items; i != nullptr; i = i->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(i->data);
    auto action = webkit_context_menu_item_get_stock_action(item);
    if (action == WEBKIT_CONTEXT_MENU_ACTION_RELOAD || action == WEBKIT_CONTEXT_MENU_ACTION_STOP ||
        action == WEBKIT_CONTEXT_MENU_ACTION_GO_BACK || action == WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD ||
        action == WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT)
      webkit_context_menu_remove(menu, item);
  }
  g_list_free(items);
  // FALSE lets WebKit show the menu with the entries that remain; TRUE would suppress it
  // altogether.
  return FALSE;
}

}  // namespace platform::shell
