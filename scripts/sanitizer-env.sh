# The sanitizers' run-time options for the tests, sourced by scripts/test and scripts/stress.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# The thread sanitizer checks only what our code (and the headers compiled into it) does: the
# libraries built without it order their own work in ways it cannot see. The suppression file names
# what is left of that in the headers. GLib's slice allocator hands memory between threads through
# caches of its own; with plain malloc the sanitizer sees every block's life.
tsan_env=("TSAN_OPTIONS=suppressions=$PWD/cmake/tsan_suppressions.txt:ignore_noninstrumented_modules=1:second_deadlock_stack=1"
  G_SLICE=always-malloc)
