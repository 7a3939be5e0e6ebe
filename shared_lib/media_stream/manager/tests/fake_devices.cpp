/*
 * Keeps a process-wide list of fake devices and presents it to GStreamer through a registered
 * device provider. A provider reports the whole list when it starts; later plugging, unplugging
 * and changing edit the list and then report to the providers running at that time. One mutex
 * covers both the list and the set of started providers, so every entry point takes it first. When
 * a device is opened, it builds its element from a launch description.
 */
#include "fake_devices.hpp"

#include <algorithm>

namespace {

std::mutex& lock() {
  static std::mutex mutex;
  return mutex;
}
std::vector<shared_lib::media_stream::testing::FakeDevice>& devices() {
  static std::vector<shared_lib::media_stream::testing::FakeDevice> list;
  return list;
}
// Started providers (the monitor keeps them alive while it runs).
std::vector<GstDeviceProvider*>& started() {
  // Plain pointers without a reference; an entry is valid because stop takes it out under the
  // lock.
  static std::vector<GstDeviceProvider*> list;
  return list;
}

}  // namespace

// GObject allocates this struct zero-filled and runs no C++ constructors, so the callback is held
// by pointer and not as a member. The parent must stay the first field for the casts between the
// types to work.
typedef struct {
  GstDevice parent;
  gchar* description;
  std::function<void()>* on_open;  // owned; none: opens at once
} QvFakeDevice;
typedef struct {
  GstDeviceClass parent_class;
} QvFakeDeviceClass;

G_DEFINE_TYPE(QvFakeDevice, qv_fake_device, GST_TYPE_DEVICE)

static void qv_fake_device_init(QvFakeDevice*) {}
// Either pointer may be null, which both g_free and delete accept. The parent's finalize goes
// last, as it frees the instance.
static void qv_fake_device_finalize(GObject* object) {
  auto* fake = reinterpret_cast<QvFakeDevice*>(object);
  g_free(fake->description);
  delete fake->on_open;
  G_OBJECT_CLASS(qv_fake_device_parent_class)->finalize(object);
}
static GstElement* qv_fake_device_create_element(GstDevice* device, const gchar* name) {
  auto* fake = reinterpret_cast<QvFakeDevice*>(device);
  // Runs on the thread that opens the device and before the element exists, so a callback that
  // blocks delays the opening itself.
  if (fake->on_open) (*fake->on_open)();
  GError* error = nullptr;
  GstElement* element = gst_parse_launch(fake->description, &error);
  if (error) {
    g_error_free(error);
    // The parser can report an error and still return a partly built element, which has to be
    // released too.
    if (element) gst_object_unref(element);
    return nullptr;
  }
  if (name) gst_object_set_name(GST_OBJECT(element), name);
  return element;
}
static void qv_fake_device_class_init(QvFakeDeviceClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = qv_fake_device_finalize;
  GST_DEVICE_CLASS(klass)->create_element = qv_fake_device_create_element;
}

typedef struct {
  GstDeviceProvider parent;
} QvFakeProvider;
typedef struct {
  GstDeviceProviderClass parent_class;
} QvFakeProviderClass;

G_DEFINE_TYPE(QvFakeProvider, qv_fake_provider, GST_TYPE_DEVICE_PROVIDER)

static GstDevice* make_device(const shared_lib::media_stream::testing::FakeDevice& fake) {
  GstCaps* caps = gst_caps_from_string(fake.caps.c_str());
  GstStructure* props = fake.props.empty() ? nullptr : gst_structure_from_string(fake.props.c_str(), nullptr);
  auto* device = static_cast<QvFakeDevice*>(g_object_new(qv_fake_device_get_type(), "display-name", fake.name.c_str(),
                                                         "device-class", fake.klass.c_str(), "caps", caps,
                                                         "properties", props, nullptr));
  device->description = g_strdup(fake.source.c_str());
  // Each device owns a copy of the callback, since one description can make a device for several
  // providers and each is finalized separately.
  device->on_open = fake.on_open ? new std::function<void()>(fake.on_open) : nullptr;
  if (caps) gst_caps_unref(caps);
  if (props) gst_structure_free(props);
  return GST_DEVICE(device);
}

// Returns the first device of that display name with a reference the caller must drop, or null.
// That extra reference keeps it alive when the list's references are released below.
static GstDevice* find_device(GstDeviceProvider* provider, const std::string& name) {
  GList* list = gst_device_provider_get_devices(provider);
  GstDevice* found = nullptr;
  for (GList* node = list; node; node = node->next) {
    gchar* display = gst_device_get_display_name(GST_DEVICE(node->data));
    if (!found && name == display) found = GST_DEVICE(gst_object_ref(node->data));
    g_free(display);
  }
  g_list_free_full(list, gst_object_unref);
  return found;
}

static gboolean qv_fake_provider_start(GstDeviceProvider* provider) {
  std::lock_guard guard(lock());
  // Reporting the list and joining the started providers happen under one lock, so a device
  // plugged meanwhile is either in the list already or reported to this provider afterwards, not
  // both and not neither.
  for (const auto& fake : devices()) gst_device_provider_device_add(provider, make_device(fake));
  started().push_back(provider);
  return TRUE;
}
static void qv_fake_provider_stop(GstDeviceProvider* provider) {
  std::lock_guard guard(lock());
  std::erase(started(), provider);
}
static void qv_fake_provider_init(QvFakeProvider*) {}
static void qv_fake_provider_class_init(QvFakeProviderClass* klass) {
  auto* provider_class = GST_DEVICE_PROVIDER_CLASS(klass);
  provider_class->start = qv_fake_provider_start;
  provider_class->stop = qv_fake_provider_stop;
  gst_device_provider_class_set_static_metadata(provider_class, "Test devices", "Source/Video/Audio",
                                                "Devices of the tests", "Quorvinta");
}

namespace shared_lib::media_stream::testing {

void register_fake_device_provider() {
  // The static local makes repeated calls register once.
  static const bool registered = gst_device_provider_register(nullptr, "qvfakedeviceprovider", GST_RANK_PRIMARY,
                                                              qv_fake_provider_get_type());
  (void)registered;
}

void set_fake_devices(std::vector<FakeDevice> list) {
  std::lock_guard guard(lock());
  devices() = std::move(list);
}

void plug_fake_device(const FakeDevice& device) {
  std::lock_guard guard(lock());
  devices().push_back(device);
  for (GstDeviceProvider* provider : started()) gst_device_provider_device_add(provider, make_device(device));
}

// Taken out of the list first, so a provider started later does not report it. The result is false
// when no started provider had such a device, even if the list did.
bool unplug_fake_device(const std::string& name) {
  std::lock_guard guard(lock());
  std::erase_if(devices(), [&](const FakeDevice& d) { return d.name == name; });
  bool any = false;
  for (GstDeviceProvider* provider : started()) {
    if (GstDevice* device = find_device(provider, name)) {
      gst_device_provider_device_remove(provider, device);
      gst_object_unref(device);
      any = true;
    }
  }
  return any;
}

bool change_fake_device(const std::string& name, const FakeDevice& changed) {
  std::lock_guard guard(lock());
  for (auto& d : devices()) {
    if (d.name == name) d = changed;
  }
  bool any = false;
  for (GstDeviceProvider* provider : started()) {
    if (GstDevice* device = find_device(provider, name)) {
      // The new device comes first and the one it replaces second. The reference from find_device
      // is dropped only after the report.
      gst_device_provider_device_changed(provider, make_device(changed), device);
      gst_object_unref(device);
      any = true;
    }
  }
  return any;
}

}  // namespace shared_lib::media_stream::testing
