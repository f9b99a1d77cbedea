# Page access: the program's command permissions and the resolved page capability. Portable; no
# GTK.
add_library(ql_manifest_access STATIC
  ${CMAKE_CURRENT_LIST_DIR}/permissions.cpp
  ${CMAKE_CURRENT_LIST_DIR}/capability.cpp)
target_include_directories(ql_manifest_access PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(ql_manifest_access PUBLIC ql_common ql_shell)
