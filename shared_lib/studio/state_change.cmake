# The studio edit record and its JSON form.
target_sources(shared_lib_studio PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/json/state_change_names.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/json/state_change.cpp)
target_link_libraries(shared_lib_studio PUBLIC platform_json)

# Mutated records read per damage kind; the sanitizer build reads fewer.
if(QUORVINTA_SANITIZE)
  set(EDIT_MUTATION_COUNT 20000)
else()
  set(EDIT_MUTATION_COUNT 50000)
endif()

quorvinta_test(shared_lib_studio_edit_tests PREFIX "shared_lib.studio."
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/state_change_read_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/state_change_write_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/state_change_mutation_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/state_change_comment_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/state_change_text_test.cpp
  DEPS shared_lib_studio)
if(TARGET shared_lib_studio_edit_tests)
  target_compile_definitions(shared_lib_studio_edit_tests PRIVATE
    EDIT_MUTATION_COUNT=${EDIT_MUTATION_COUNT})
endif()
