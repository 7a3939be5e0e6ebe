# JSON forms of the studio document, the studio-state message and the overlay state.
target_sources(shared_lib_studio PRIVATE
  src/json/colour.cpp
  src/json/source.cpp
  src/json/studio_event.cpp
  src/json/overlay_state.cpp)
target_link_libraries(shared_lib_studio PUBLIC platform_json)

quorvinta_test(shared_lib_studio_json_tests PREFIX "shared_lib.studio."
  SOURCES
    tests/json_records_test.cpp
    tests/json_source_test.cpp
    tests/json_studio_event_test.cpp
  DEPS shared_lib_studio)
