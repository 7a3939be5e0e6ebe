// Linked into the executables of a sanitizer build that load GLib and GStreamer.
// GLib allocates a few tables while the library loads and never frees them; LeakSanitizer
// would report them at exit. Only allocations made during library initialisation are
// suppressed; anything our code or a pipeline leaks is still reported. GLib is built
// without frame pointers, so the loader's frame shows only with the slow unwinder.
extern "C" const char* __lsan_default_suppressions() { return "leak:_dl_init\n"; }
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
