# Helpers that give every component the same warnings, sanitizers and test discovery.
include(GoogleTest)

function(quorvinta_compile_options target)
  # Two warnings are left out. Options and tables of cases name the fields they set and
  # leave the rest to their defaults, which is what -Wmissing-field-initializers reports. And g++
  # 12 takes the coroutine frames of Boost.Asio, allocated aligned and freed by their own
  # operator delete, for a mismatched pair; AddressSanitizer checks every real pair at run time.
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-missing-field-initializers
                                           $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)
  target_compile_features(${target} PUBLIC cxx_std_20)
endfunction()

# Debug information is line tables only (-g1): backtraces, gdb's and the sanitizers' reports name
# every function, file and line, and a compile takes about 30% less memory and time than with
# full debug information (measured on the heaviest files, alike in each tree). A tree for looking
# at variables in a debugger is configured with QUORVINTA_FULL_DEBUG_INFO=ON.
option(QUORVINTA_FULL_DEBUG_INFO "Full debug information (variables and types), not line tables only" OFF)
if(NOT QUORVINTA_FULL_DEBUG_INFO)
  add_compile_options(-g1)
endif()

# Linking a test program pulls in most components with their debug sections and takes up to
# 4 GiB. A compile's peak (measured in a cold build) is under 0.6 GiB for half the files; with
# line tables only, up to 1.9 GiB for a command file in the plain tree and 2.3 GiB under
# AddressSanitizer, and 2.1 and 2.6 GiB for the one file of the test service. As many of either
# as there are cores exhaust the memory of a 16-core, 24 GiB machine, and four links beside the
# command files' compiles took all of it. So links run in a pool of one per 8 GiB and compiles in
# one of one per 1.5 GiB (1.9 GiB under either sanitizer, whose command files reach their peak
# more often).
cmake_host_system_information(RESULT quorvinta_memory_mib QUERY TOTAL_PHYSICAL_MEMORY)
# A tree built beside running tests gets only part of the memory (scripts/test builds the
# thread-sanitizer tree beside the sanitizer tests, which take the other half).
set(QUORVINTA_BUILD_MEMORY_MIB "" CACHE STRING "Memory the compile and link pools may use, in MiB (empty: all)")
if(QUORVINTA_BUILD_MEMORY_MIB)
  set(quorvinta_memory_mib ${QUORVINTA_BUILD_MEMORY_MIB})
endif()
if(QUORVINTA_SANITIZE OR QUORVINTA_TSAN)
  set(quorvinta_compile_mib 1946)
else()
  set(quorvinta_compile_mib 1536)
endif()
math(EXPR quorvinta_links "${quorvinta_memory_mib} / 8192")
math(EXPR quorvinta_compiles "${quorvinta_memory_mib} / ${quorvinta_compile_mib}")
if(quorvinta_links LESS 1)
  set(quorvinta_links 1)
endif()
if(quorvinta_compiles LESS 1)
  set(quorvinta_compiles 1)
endif()
set_property(GLOBAL APPEND PROPERTY JOB_POOLS quorvinta_link=${quorvinta_links}
                                              quorvinta_compile=${quorvinta_compiles})
set(CMAKE_JOB_POOL_LINK quorvinta_link)
set(CMAKE_JOB_POOL_COMPILE quorvinta_compile)

# Debug sections are stored compressed. Every test executable links most of the components, so
# uncompressed debug information made the plain, sanitizer and clang trees tens of gigabytes.
add_compile_options(-gz)
add_link_options(-Wl,--compress-debug-sections=zlib)
# The plain tree links every component statically into each of its ninety programs; with the
# debug information beside each object (.dwo) instead of inside every program, that tree holds
# it once and its links read far less. gdb finds it there. The sanitizer trees keep it inside:
# their reports are symbolised by a reader that does not follow .dwo files.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT QUORVINTA_SANITIZE AND NOT QUORVINTA_TSAN)
  add_compile_options(-gsplit-dwarf)
endif()

# gold links a test program in half the time the default linker takes, in the same memory.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=gold QUORVINTA_HAS_GOLD)
if(QUORVINTA_HAS_GOLD)
  add_link_options(-fuse-ld=gold)
endif()

if(QUORVINTA_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fsanitize=float-cast-overflow
                      -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  add_library(quorvinta_lsan_glib OBJECT ${CMAKE_CURRENT_LIST_DIR}/lsan_suppressions.cpp)
  add_library(quorvinta_lsan_desktop OBJECT ${CMAKE_CURRENT_LIST_DIR}/lsan_suppressions.cpp)
  target_compile_definitions(quorvinta_lsan_desktop PRIVATE QUORVINTA_LSAN_DESKTOP)
endif()

# quorvinta_leak_suppressions(<target> glib|desktop): an executable that loads GLib and
# GStreamer (glib), or GTK and WebKitGTK as well (desktop). In a sanitizer build, what those
# libraries allocate once for the life of the process is not reported as a leak.
function(quorvinta_leak_suppressions target set)
  if(TARGET quorvinta_lsan_${set})
    target_link_libraries(${target} PRIVATE quorvinta_lsan_${set})
  endif()
endfunction()
if(QUORVINTA_TSAN)
  # ThreadSanitizer does not model fences, and g++ says so wherever Asio runs a handler (its
  # fenced blocks). Asio's scheduler also orders handlers with a mutex, which the sanitizer sees.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
  # Makes GLib's locks and thread pools visible to the sanitizer (see the file). Each test
  # program exports those definitions, so that the libraries calling GLib's find them first.
  add_library(quorvinta_tsan_glib OBJECT ${CMAKE_CURRENT_LIST_DIR}/tsan_glib_locks.cpp)
  target_link_libraries(quorvinta_tsan_glib INTERFACE ${CMAKE_DL_LIBS})
  foreach(symbol g_mutex_* g_rec_mutex_* g_rw_lock_* g_cond_wait* g_thread_pool_new g_thread_pool_push)
    target_link_options(quorvinta_tsan_glib INTERFACE "LINKER:--export-dynamic-symbol=${symbol}")
  endforeach()
endif()

# Clang 16 at -O2 hoists a thread_local's address out of a loop in a coroutine and keeps it in
# the frame across suspension points (clang's known coroutine fault of thread-local addresses
# cached across suspend points; reduced here to a 30-line program without Asio). Asio's awaitable frames are recycled through a per-thread cache found that
# way, so a task resumed on another worker frees and takes frames from the first worker's cache
# while that worker uses it. Without recycling, frames come from operator new and no
# thread_local is read in a coroutine body. Every translation unit must agree on this switch.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_compile_definitions(BOOST_ASIO_DISABLE_AWAITABLE_FRAME_RECYCLING)
endif()

# quorvinta_runs(<target> <program>...): <target> starts these programs of the build (or loads
# them) when it runs, so they are built before <target> is linked. Its compiles do not wait for
# them: with add_dependencies every compile of <target> waited until the programs were linked,
# which left the end of a cold build on a few cores. A static library is not linked, so its
# compiles wait as before.
function(quorvinta_runs target)
  get_target_property(type ${target} TYPE)
  foreach(program ${ARGN})
    if(type STREQUAL "STATIC_LIBRARY")
      add_dependencies(${target} ${program})
    else()
      set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS $<TARGET_FILE:${program}>)
    endif()
  endforeach()
endfunction()

# quorvinta_library(<name> SOURCES ... [DEPS ...] [PKG ...])
# A component library whose public headers live under <dir>/include. With
# QUORVINTA_SHARED_COMPONENTS each is a shared library: the test trees then hold each
# component's code once instead of once in every test program.
function(quorvinta_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(ARG_SOURCES)
    if(QUORVINTA_SHARED_COMPONENTS)
      add_library(${name} SHARED ${ARG_SOURCES})
    else()
      add_library(${name} STATIC ${ARG_SOURCES})
    endif()
    quorvinta_compile_options(${name})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# What a test of this tree holds, against its figure in the AddressSanitizer tree (MEMORY_MIB of
# quorvinta_test), in percent.
if(QUORVINTA_SANITIZE)
  set(QUORVINTA_TEST_MEMORY_PERCENT 100)
elseif(QUORVINTA_TSAN)
  set(QUORVINTA_TEST_MEMORY_PERCENT 100)
else()
  set(QUORVINTA_TEST_MEMORY_PERCENT 50)
endif()

# Builds every test program labelled "unit" and what they link, nothing else: the ThreadSanitizer
# tree runs only those, so it need not build the integration programs, the application or tools
# no unit test uses.
add_custom_target(quorvinta_unit_tests)

# quorvinta_test(<name> PREFIX <component.module.> SOURCES ... [DEPS ...] [INTEGRATION] [PROCESSORS n]
#                [MEMORY_MIB n] [RESOURCE_LOCK lock] [REALTIME Suite.* | Suite.Name ...])
# A GoogleTest program discovered by CTest under a prefix naming its component and module.
# Integration tests (display, sound server, network peers) carry the label "integration".
# PROCESSORS tells CTest how many of its parallel slots each test takes (real-time media
# sessions that encode, decode and negotiate at once), so a loaded machine does not starve them.
# MEMORY_MIB is the most memory one of the program's tests holds at once, with the processes it
# starts, in the AddressSanitizer tree (default 256); the other trees scale it by what their
# build costs. Each test takes that much of CTest's "memory" resource, which scripts/test and
# scripts/stress size to what the machine has for tests (scripts/test-resources): tests side by
# side never run the machine out of memory, however many slots run at once.
# RESOURCE_LOCK names something the tests hold one at a time (a fixed port, say).
# REALTIME names the tests that play, mix, encode or negotiate media in real time, whose deadlines
# a loaded machine can miss: they carry the label "realtime", and only they may run a second time
# before a stage fails (scripts/test lists every such retry). The program's other tests are logic
# and must pass the first time.
# Tests are listed when CTest runs them, not at build time: a listing slowed by a loaded machine
# must not fail the build.
# Every program has the tests' wait for a condition with a deadline (platform_runtime_testing).
function(quorvinta_test name)
  cmake_parse_arguments(ARG "INTEGRATION" "PREFIX;PROCESSORS;MEMORY_MIB;RESOURCE_LOCK" "SOURCES;DEPS;REALTIME" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  quorvinta_compile_options(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} platform_runtime_testing GTest::gtest GTest::gmock
                        GTest::gtest_main)
  if(TARGET quorvinta_tsan_glib)
    target_link_libraries(${name} PRIVATE quorvinta_tsan_glib)
  endif()
  set(labels unit)
  if(ARG_INTEGRATION)
    set(labels integration)
  else()
    add_dependencies(quorvinta_unit_tests ${name})
  endif()
  if(NOT ARG_PROCESSORS)
    set(ARG_PROCESSORS 1)
  endif()
  # A sound client with no server of the test's own keeps its runtime files in the build tree:
  # by default it makes a directory in the temporary directory for each user session it
  # thinks it starts, and leaves it there.
  if(NOT ARG_MEMORY_MIB)
    set(ARG_MEMORY_MIB 256)
  endif()
  math(EXPR memory "${ARG_MEMORY_MIB} * ${QUORVINTA_TEST_MEMORY_PERCENT} / 100")
  set(properties LABELS "${labels}" TIMEOUT 300 PROCESSORS ${ARG_PROCESSORS} RESOURCE_GROUPS "memory:${memory}"
      ENVIRONMENT "PULSE_RUNTIME_PATH=${CMAKE_BINARY_DIR}/test-sound-runtime")
  if(ARG_RESOURCE_LOCK)
    list(APPEND properties RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
  gtest_discover_tests(${name} TEST_PREFIX "${ARG_PREFIX}" DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                       PROPERTIES ${properties})
  if(ARG_REALTIME)
    # Discovery flattens list-valued properties, so the second label is set on the named tests
    # by a file CTest reads after the discovered ones. A name is "Suite.Test", or "Suite.*" for
    # every test of a suite.
    string(LENGTH "${ARG_PREFIX}" prefix_length)
    set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
    file(WRITE ${labels_file} "set(realtime_names \"${ARG_REALTIME}\")
foreach(test IN LISTS ${name}_TESTS)
  string(SUBSTRING \"\${test}\" ${prefix_length} -1 local)
  string(REGEX MATCH \"^[^.]+\" suite \"\${local}\")
  list(FIND realtime_names \"\${local}\" by_name)
  list(FIND realtime_names \"\${suite}.*\" by_suite)
  if(by_name GREATER -1 OR by_suite GREATER -1)
    set_tests_properties(\"\${test}\" PROPERTIES LABELS \"${labels};realtime\")
  endif()
endforeach()
")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
  endif()
endfunction()

# quorvinta_bench(<name> SOURCES ... [DEPS ...]): a Google Benchmark program, built, never run by tests.
function(quorvinta_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT QUORVINTA_BENCH)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  quorvinta_compile_options(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
endfunction()
