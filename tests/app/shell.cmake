# The window shell: construction, settings, activity console, device list, discovery, export,
# closing. Runs with TZ set to a zone whose name is an abbreviation, and with the machine's own
# serial ports hidden so only simulated devices show.
tandrel_add_qtest(app_shell_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/shell_window_test.cpp
  LIBS tandrel_app tandrel_sim_support
  ENV TZ=AEST-10 TANDREL_SYSFS_ROOT=/nonexistent-sysfs
      QT_QPA_PLATFORM=offscreen:configfile=${CMAKE_CURRENT_LIST_DIR}/screens/1920x1080.json)
target_compile_definitions(app_shell_test PRIVATE TANDREL_APP_PATH="$<TARGET_FILE:tandrel>")
add_dependencies(app_shell_test tandrel)

tandrel_add_qtest(app_shell_units_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/shell_units_test.cpp
  LIBS tandrel_app
  ENV TZ=AEST-10)

# What the window tells a newcomer: why Update Device is greyed, what "Auto" waits for, Help.
tandrel_add_qtest(app_window_guidance_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/window_guidance_test.cpp
  LIBS tandrel_app tandrel_test_window
  ENV TANDREL_SYSFS_ROOT=/nonexistent-sysfs TANDREL_VIRTUAL_PORTS=/nonexistent-ports)

# The window on common screens (offscreen screens of those sizes; the last one at twice the
# scale): the first-run size where it fits, else the available area, restored geometry too.
tandrel_add_qtest(app_window_fit_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/window_fit_test.cpp
  LIBS tandrel_app
  ENV TANDREL_SYSFS_ROOT=/nonexistent-sysfs TANDREL_VIRTUAL_PORTS=/nonexistent-ports
      QT_QPA_PLATFORM=offscreen:configfile=${CMAKE_CURRENT_LIST_DIR}/screens/1024x600.json)
foreach(screen 1280x1024 1920x1080)
  add_test(NAME app_window_fit_test_${screen}
    COMMAND ${CMAKE_COMMAND} -E env TANDREL_SYSFS_ROOT=/nonexistent-sysfs
            TANDREL_VIRTUAL_PORTS=/nonexistent-ports
            QT_QPA_PLATFORM=offscreen:configfile=${CMAKE_CURRENT_LIST_DIR}/screens/${screen}.json
            ${TANDREL_TEST_ENV} $<TARGET_FILE:app_window_fit_test>)
endforeach()
add_test(NAME app_window_fit_test_scale2
  COMMAND ${CMAKE_COMMAND} -E env TANDREL_SYSFS_ROOT=/nonexistent-sysfs
          TANDREL_VIRTUAL_PORTS=/nonexistent-ports QT_SCALE_FACTOR=2
          QT_QPA_PLATFORM=offscreen:configfile=${CMAKE_CURRENT_LIST_DIR}/screens/1920x1080.json
          ${TANDREL_TEST_ENV} $<TARGET_FILE:app_window_fit_test>)

# Every icon legible on its button in the light and the dark palette.
tandrel_add_qtest(app_icons_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/icons_test.cpp
  LIBS tandrel_app
  ENV TANDREL_SYSFS_ROOT=/nonexistent-sysfs TANDREL_VIRTUAL_PORTS=/nonexistent-ports)

# The window from the keyboard: shortcuts, Tab order, Enter/Escape, accessible names.
tandrel_add_qtest(app_keyboard_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/keyboard_test.cpp
  LIBS tandrel_app tandrel_test_window
  ENV TANDREL_SYSFS_ROOT=/nonexistent-sysfs TANDREL_VIRTUAL_PORTS=/nonexistent-ports
      QT_QPA_PLATFORM=offscreen:configfile=${CMAKE_CURRENT_LIST_DIR}/screens/1920x1080.json)
