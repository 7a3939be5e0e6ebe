# Every edit of the studio document and the application of received edit records.
target_sources(shared_lib_studio PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/edits/overlays.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/edits/sort_order.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/edits/property.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/edits/transitions.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/edits/structure.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/edits/studio_edits.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/edits/checks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/edits/apply.cpp)

quorvinta_test(shared_lib_studio_edits_tests PREFIX "shared_lib.studio."
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/edits_overlays_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/edits_sort_order_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/edits_property_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/edits_transitions_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/edits_structure_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/edits_studio_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/edits_apply_test.cpp
  DEPS shared_lib_studio)
