# ql_add_test(NAME <name> SOURCES <files...> LIBS <targets...> LABEL <unit|x11|pulse|pipewire|e2e>
#             [SERVERS <--netns|--pidns|--x11|--wm|--dbus|--pulse|--pipewire ...>] [TIMEOUT <seconds>])
#
# One GoogleTest binary is one CTest test, so a suite that needs servers starts them once
# (tests/support/run-with-servers) and always stops them. A suite without servers runs through it
# too, so it never reaches the desktop, settings or sound server of the machine it runs on.

# How many times slower than usual this build runs: the sanitizer presets set it. Every test gets
# it as QL_TEST_TIME_SCALE, and the bounds on how fast the program answers (and the tests' own
# waits and time limits) grow by it. The ENVIRONMENT property takes the place of whatever the
# shell that starts ctest holds, so a plain build's bounds stay as written.
set(QL_TEST_TIME_SCALE 1 CACHE STRING "Whole-number factor on the tests' time bounds (sanitizer builds)")
set(QL_TEST_ENVIRONMENT
  "QL_SOURCE_DIR=${PROJECT_SOURCE_DIR};QL_BINARY_DIR=${PROJECT_BINARY_DIR};QL_TEST_TIME_SCALE=${QL_TEST_TIME_SCALE}")

# ql_test_timeout(<out-var> <seconds>): a ctest time limit grown by the build's time scale.
function(ql_test_timeout out seconds)
  math(EXPR scaled "${seconds} * ${QL_TEST_TIME_SCALE}")
  set(${out} ${scaled} PARENT_SCOPE)
endfunction()

function(ql_add_test)
  cmake_parse_arguments(T "" "NAME;LABEL;TIMEOUT" "SOURCES;LIBS;SERVERS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  add_test(NAME ${T_NAME}
    COMMAND ${PROJECT_SOURCE_DIR}/tests/support/run-with-servers ${T_SERVERS} -- $<TARGET_FILE:${T_NAME}>)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  ql_test_timeout(T_TIMEOUT ${T_TIMEOUT})
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABEL}" TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "${QL_TEST_ENVIRONMENT}")
endfunction()
