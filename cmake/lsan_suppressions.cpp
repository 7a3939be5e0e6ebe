// Linked into the executables of a sanitizer build that load GLib and GStreamer, or the whole
// desktop stack: what those libraries allocate once and keep for the life of the process is not
// reported as a leak. In the glib set, anything our code or a pipeline leaks is still reported.
// The desktop set suppresses four libraries whole, which hides more than their one-time
// allocations: a stack unwound from GLib ends in GLib (see below), so in those executables no
// leak of an object GLib allocated (a GObject, a closure, a source) is reported, even one our
// code made and never freed; what our code allocates itself still is.
//
// GLib allocates a few tables while the library loads and never frees them. Interned
// strings (type and property names, the registry's) live as long as the process by design.
// A device monitor watching every class starts the Vulkan device provider, which leaks the
// error text of the instance it fails to open on machines without a Vulkan driver, and the
// PulseAudio provider, whose listing leaks its sound-server context when no server answers;
// libpulse itself drops a pending timing request of a stream closed while it is in flight.
// OpenSSL keeps an error queue and random generators per thread, which the DTLS threads of
// GStreamer's WebRTC elements do not release when they end; OpenSSL is built without frame
// pointers too, so such a stack often ends in its zeroing allocator, which is suppressed with
// them (and with it every leak whose stack ends there). The SRT library under GStreamer's SRT
// plugin keeps its last error per thread the same way.
// The desktop stack adds fontconfig's font caches, JavaScriptCore's atom strings, and the
// accessibility bridge's D-Bus connection: GTK loads the bridge as a module, which keeps its
// libdbus connection (and the message buffer it grows) until the process ends.
//
// Allocations are unwound by frame pointers: the slow unwinder, the only one that sees through
// GLib's frames, made the tests many times slower, and it takes the unwinder's global lock in
// every allocation, which hangs JavaScriptCore's collector (it stops the other threads with a
// signal, possibly while one holds that lock, then allocates). GLib is built without frame
// pointers, so the stack of a table it allocates while it loads ends in GLib: what the shared
// libraries' initialisers allocate is ignored instead, from before the first of them runs
// (the executable's pre-initialisers run before any library's) until they have all run.
// For the same reason the stacks of what libpulse allocates end in libpulse, and those of the
// device providers' formatted error texts in the C library's formatting: neither is reported.
// Where JavaScriptCore runs, stacks also stop at the first frame of GLib: what is allocated
// there is not reported.
#include <sanitizer/lsan_interface.h>

extern "C" const char* __lsan_default_suppressions() {
  return "leak:_dl_init\n"
         "leak:g_intern_string\n"
         "leak:g_intern_static_string\n"
         "leak:gst_vulkan_instance_open\n"
         "leak:libgstpulseaudio.so\n"
         "leak:libpulse.so\n"
         "leak:__vasprintf_internal\n"
         "leak:ERR_clear_error\n"
         "leak:EVP_RAND_CTX_new\n"
         "leak:CRYPTO_zalloc\n"
         "leak:libsrt-gnutls.so\n"
#ifdef QUORVINTA_LSAN_DESKTOP
         "leak:libfontconfig.so\n"
         "leak:libjavascriptcoregtk-4.1.so\n"
         "leak:libglib-2.0.so\n"
         "leak:libdbus-1.so\n"
#endif
      ;
}
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=1"; }

namespace {
void ignore_leaks_while_libraries_load() { __lsan_disable(); }
__attribute__((constructor(101))) void report_leaks_once_libraries_loaded() { __lsan_enable(); }
}  // namespace
__attribute__((section(".preinit_array"), used)) static void (*const quorvinta_lsan_preinit)() =
    ignore_leaks_while_libraries_load;
