# The window shell: construction, settings, activity console, device list, discovery, export,
# closing. Runs with TZ set to a zone whose name is an abbreviation, and with the machine's own
# serial ports hidden so only simulated devices show.
tandrel_add_qtest(app_shell_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/shell_window_test.cpp
  LIBS tandrel_app tandrel_sim_support
  ENV TZ=AEST-10 TANDREL_SYSFS_ROOT=/nonexistent-sysfs)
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
