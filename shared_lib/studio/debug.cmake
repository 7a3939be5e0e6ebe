# Diagnostic renderings of the studio records and of the edit record.
target_sources(shared_lib_studio PRIVATE ${CMAKE_CURRENT_LIST_DIR}/src/debug.cpp)
target_link_libraries(shared_lib_studio PUBLIC shared_lib_utils platform_json)

quorvinta_test(shared_lib_studio_debug_tests PREFIX "shared_lib.studio."
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/debug_test.cpp
  DEPS shared_lib_studio)
