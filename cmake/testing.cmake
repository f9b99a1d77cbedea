# ql_add_test(NAME <name> SOURCES <files...> LIBS <targets...> LABEL <unit|x11|pulse|pipewire|e2e>
#             [SERVERS <--x11|--wm|--dbus|--pulse|--pipewire ...>] [TIMEOUT <seconds>])
#
# One GoogleTest binary is one CTest test, so a suite that needs servers starts them once
# (tests/support/run-with-servers) and always stops them. A suite without servers runs through it
# too, so it never reaches the desktop, settings or sound server of the machine it runs on.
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
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABEL}" TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "QL_SOURCE_DIR=${PROJECT_SOURCE_DIR};QL_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()
