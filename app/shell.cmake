# The window library (tandrel_app), the application `tandrel`, its icons, version files and
# install rules.
find_package(Qt6 REQUIRED COMPONENTS Svg)
include(GNUInstallDirs)

# Icons: rendered from our SVG at build time, compiled in under /res without compression.
add_executable(tandrel_render_icons ${CMAKE_SOURCE_DIR}/resources/render_icons.cpp)
target_link_libraries(tandrel_render_icons PRIVATE Qt6::Gui Qt6::Svg)
set(TANDREL_ICON_DIR ${CMAKE_CURRENT_BINARY_DIR}/res)
set(TANDREL_ICON_SIZES 16 24 32 48 256)
set(TANDREL_ICON_FILES ${TANDREL_ICON_DIR}/Zentrik.icns)
foreach(size ${TANDREL_ICON_SIZES})
  list(APPEND TANDREL_ICON_FILES ${TANDREL_ICON_DIR}/Zentrik${size}.png)
endforeach()
add_custom_command(
  OUTPUT ${TANDREL_ICON_FILES}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${TANDREL_ICON_DIR}
  COMMAND tandrel_render_icons ${CMAKE_SOURCE_DIR}/resources/zentrik.svg ${TANDREL_ICON_DIR}
  DEPENDS tandrel_render_icons ${CMAKE_SOURCE_DIR}/resources/zentrik.svg
  COMMENT "Rendering the application icons"
  VERBATIM)

add_library(tandrel_app STATIC
  ${CMAKE_CURRENT_LIST_DIR}/main_window.cpp
  ${CMAKE_CURRENT_LIST_DIR}/main_window.h
  ${CMAKE_CURRENT_LIST_DIR}/main_window_connection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/main_window_update.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sdk_select_dialog.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sdk_select_dialog.h
  ${CMAKE_CURRENT_LIST_DIR}/main_window_logs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/activity_text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/activity_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_list.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hotplug_fingerprint.cpp
  ${CMAKE_CURRENT_LIST_DIR}/window_settings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/theme.cpp
  ${CMAKE_CURRENT_LIST_DIR}/theme.h
  ${CMAKE_CURRENT_LIST_DIR}/quit_signals.cpp
  ${CMAKE_CURRENT_LIST_DIR}/quit_signals.h
  ${CMAKE_CURRENT_LIST_DIR}/qtuigen/main.ui
  ${CMAKE_CURRENT_LIST_DIR}/qtuigen/networkVersionDialog.ui
)
set_target_properties(tandrel_app PROPERTIES
  AUTOUIC_SEARCH_PATHS ${CMAKE_CURRENT_LIST_DIR}/qtuigen)
# Tests and the window's other parts include the generated forms (ui_main.h).
target_include_directories(tandrel_app PUBLIC
  ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_BINARY_DIR}/tandrel_app_autogen/include)
target_link_libraries(tandrel_app PUBLIC
  Qt6::Core Qt6::Gui Qt6::Widgets Qt6::Network Qt6::DBus
  tandrel_common tandrel_device nlohmann_json::nlohmann_json)
foreach(component tandrel_discovery tandrel_serial_worker tandrel_download tandrel_update_model
                  tandrel_logs_view tandrel_station_tab tandrel_history_view
                  tandrel_auth)
  if(TARGET ${component})
    target_link_libraries(tandrel_app PUBLIC ${component})
  endif()
endforeach()
qt_add_resources(tandrel_app "tandrel_icons"
  PREFIX "/res"
  BASE ${TANDREL_ICON_DIR}
  FILES ${TANDREL_ICON_FILES}
  OPTIONS --no-compress)

add_executable(tandrel ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(tandrel PRIVATE tandrel_app tandrel_version)

# VERSION and VERSION.hash beside the binary, refreshed on every build (the hash follows commits).
add_custom_target(tandrel_version_files ALL
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DOUTPUT_DIR=${CMAKE_CURRENT_BINARY_DIR}
          -DVERSION=${PROJECT_VERSION} -P ${CMAKE_SOURCE_DIR}/cmake/WriteVersionFiles.cmake
  BYPRODUCTS ${CMAKE_CURRENT_BINARY_DIR}/VERSION ${CMAKE_CURRENT_BINARY_DIR}/VERSION.hash
  COMMENT "Writing VERSION and VERSION.hash"
  VERBATIM)
add_dependencies(tandrel tandrel_version_files)

# Install: data files, desktop entry, icons and the udev rule for the serial ports (the programs
# are installed with their man pages by packaging/commands.cmake).
# Relative to the install prefix unless absolute (udev reads /usr/lib/udev/rules.d and
# /etc/udev/rules.d).
set(TANDREL_UDEV_RULES_DIR "lib/udev/rules.d" CACHE STRING
  "Where cmake --install puts the udev rule")
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/VERSION ${CMAKE_CURRENT_BINARY_DIR}/VERSION.hash
  DESTINATION ${CMAKE_INSTALL_DATADIR}/tandrel)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/tandrel.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
foreach(size ${TANDREL_ICON_SIZES})
  install(FILES ${TANDREL_ICON_DIR}/Zentrik${size}.png
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps RENAME tandrel.png)
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/resources/zentrik.svg
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps RENAME tandrel.svg)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/60-tandrel.rules DESTINATION ${TANDREL_UDEV_RULES_DIR})
