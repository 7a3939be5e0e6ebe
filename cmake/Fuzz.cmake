# libFuzzer targets: clang only, with -DQUORVINTA_FUZZ=ON.
#
# Coverage and the sanitizers must reach the libraries under test too, not only the target's
# own file, so configure the whole tree instrumented (scripts/fuzz does this in build/fuzz):
#   CC=clang-16 CXX=clang++-16 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
#     -DQUORVINTA_FUZZ=ON -DQUORVINTA_SANITIZE=ON -DQUORVINTA_BENCH=OFF \
#     -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link
include_guard(GLOBAL)

# quorvinta_fuzz(<name> SOURCES ... [DEPS ...] [UNIT_TIMEOUT seconds])
# A libFuzzer program, built in <build>/fuzz/; its seed corpus is the directory `corpus/` beside
# its first source. One input taking longer than UNIT_TIMEOUT (default 10 s) is a hang.
# <build>/fuzz_targets.txt lists every target as "<name>=<unit timeout>=<corpus dir>".
function(quorvinta_fuzz name)
  cmake_parse_arguments(ARG "" "UNIT_TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_UNIT_TIMEOUT)
    set(ARG_UNIT_TIMEOUT 10)
  endif()
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(STATUS "${name}: libFuzzer targets need clang; skipped")
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  quorvinta_compile_options(${name})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined
                                         -fno-sanitize-recover=undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  list(GET ARG_SOURCES 0 first)
  get_filename_component(corpus ${first} DIRECTORY)
  get_filename_component(corpus ${corpus}/corpus ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  set_property(GLOBAL APPEND PROPERTY QUORVINTA_FUZZ_TARGETS "${name}=${ARG_UNIT_TIMEOUT}=${corpus}")
  get_property(all GLOBAL PROPERTY QUORVINTA_FUZZ_TARGETS)
  list(JOIN all "\n" lines)
  file(WRITE ${CMAKE_BINARY_DIR}/fuzz_targets.txt "${lines}\n")
endfunction()
