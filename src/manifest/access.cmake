# Page access: the program's command permissions, the resolved page capability and the
# pattern compilers it uses. Portable; no GTK.
add_library(ql_manifest_access STATIC
  ${CMAKE_CURRENT_LIST_DIR}/permissions.cpp
  ${CMAKE_CURRENT_LIST_DIR}/capability.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wildcard_pattern.cpp
  ${CMAKE_CURRENT_LIST_DIR}/url_pattern.cpp)
target_include_directories(ql_manifest_access PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(ql_manifest_access PUBLIC ql_common ql_shell)
