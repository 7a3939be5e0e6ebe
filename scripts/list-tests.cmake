# Runs one test program's listing, as CTest runs it from the program's include file, outside
# CTest (scripts/list-tests). The include file declares the tests it finds; here nothing needs
# them, so the two declaring commands do nothing. GoogleTest's listing module runs a listing of
# its own when it is included by a script: it is told this is none.
unset(CMAKE_SCRIPT_MODE_FILE)
macro(add_test)
endmacro()
macro(set_tests_properties)
endmacro()
include("${INCLUDE_FILE}")
