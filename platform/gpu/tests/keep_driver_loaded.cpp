// Mesa unloads its software driver when the last EGL display is terminated, and what the driver
// allocated once for itself is then unreachable: LeakSanitizer would report it at exit, from an
// address in no module. The test program keeps the driver loaded for its whole life instead, so
// those allocations stay reachable and nothing needs suppressing. Without the file, nothing changes.
#include <dlfcn.h>

namespace {
[[maybe_unused]] void* const kDriver =
    dlopen("/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", RTLD_NOW | RTLD_NODELETE);
}  // namespace
