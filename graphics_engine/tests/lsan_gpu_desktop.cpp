// The desktop stack's suppressions for a test program that also renders with llvmpipe. The
// slow unwinder on every allocation (which the shared suppressions ask for, to see GLib's
// loader frames) deadlocks with llvmpipe's JIT threads, so this program keeps the fast one.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:_dl_init\n"
         "leak:libfontconfig.so\n"
         "leak:libjavascriptcoregtk-4.1.so\n";
}
