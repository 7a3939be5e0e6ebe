// Linked into the executables of a sanitizer build that load GLib and GStreamer, or the whole
// desktop stack: what those libraries allocate once and keep for the life of the process is not
// reported as a leak. Anything our code or a pipeline leaks is still reported.
//
// GLib allocates a few tables while the library loads and never frees them; GLib is built
// without frame pointers, so the loader's frame shows only with the slow unwinder. Interned
// strings (type and property names, the registry's) live as long as the process by design.
// A device monitor watching every class starts the Vulkan device provider, which leaks the
// error text of the instance it fails to open on machines without a Vulkan driver, and the
// PulseAudio provider, whose listing leaks its sound-server context when no server answers;
// libpulse itself drops a pending timing request of a stream closed while it is in flight.
// OpenSSL keeps an error queue and random generators per thread, which the DTLS threads of
// GStreamer's WebRTC elements do not release when they end.
// The desktop stack adds fontconfig's font caches and JavaScriptCore's atom strings.
//
// The slow unwinder (the only one that sees through GLib's frames) takes the unwinder's global
// lock in every allocation. JavaScriptCore's collector stops the other threads with a signal,
// possibly while one holds that lock, then allocates: the program hangs at its first full
// collection, typically at exit. Where JavaScriptCore runs, allocations are unwound by frame
// pointers, which stop at the first frame of GLib or of the C library's formatting: what is
// allocated there is not reported.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:_dl_init\n"
         "leak:g_intern_string\n"
         "leak:g_intern_static_string\n"
         "leak:gst_vulkan_instance_open\n"
         "leak:libgstpulseaudio.so\n"
         "leak:pa_stream_update_timing_info\n"
         "leak:ERR_clear_error\n"
         "leak:EVP_RAND_CTX_new\n"
#ifdef QUORVINTA_LSAN_DESKTOP
         "leak:libfontconfig.so\n"
         "leak:libjavascriptcoregtk-4.1.so\n"
         "leak:libglib-2.0.so\n"
         "leak:__vasprintf_internal\n"
#endif
      ;
}
#ifdef QUORVINTA_LSAN_DESKTOP
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=1"; }
#else
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
#endif
