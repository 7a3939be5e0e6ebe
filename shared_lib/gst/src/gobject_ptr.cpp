#include "shared_lib/gst/gobject_ptr.hpp"

namespace shared_lib::gst {

std::string object_name(gpointer object) {
  if (!object) return {};
  gchar* name = gst_object_get_name(GST_OBJECT(object));
  std::string result = name ? name : "";
  g_free(name);
  return result;
}

}  // namespace shared_lib::gst
