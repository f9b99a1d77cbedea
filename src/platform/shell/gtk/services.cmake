# Desktop services of the GTK shell: tray (StatusNotifierItem + dbusmenu), notifications,
# single instance, start at sign-in, opening URLs. Everything here needs only GIO.
set(QL_SHELL_SERVICES_DIR ${CMAKE_CURRENT_LIST_DIR})
add_library(ql_shell_services STATIC
  ${QL_SHELL_SERVICES_DIR}/session_bus.cpp
  ${QL_SHELL_SERVICES_DIR}/tray_sni.cpp
  ${QL_SHELL_SERVICES_DIR}/dbus_menu.cpp
  ${QL_SHELL_SERVICES_DIR}/notifications_fdo.cpp
  ${QL_SHELL_SERVICES_DIR}/single_instance_unix.cpp
  ${QL_SHELL_SERVICES_DIR}/autostart_xdg.cpp
  ${QL_SHELL_SERVICES_DIR}/open_uri_gio.cpp
  ${QL_SHELL_SERVICES_DIR}/xdg_dirs.cpp)
target_include_directories(ql_shell_services PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(ql_shell_services PUBLIC ql_common PRIVATE PkgConfig::GIO)
