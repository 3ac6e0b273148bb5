# The commands Tandrel ships. tandrel_command() makes a command part of a package: it installs the
# program, generates its man page from its own --help and packaging/man/<command>.h2m (help2man)
# and its bash completion from the same help, and records it for the package's checks. A new command joins with one line in
# packaging/commands.cmake:
#
#   tandrel_command(<target> [SIM] SUMMARY "<one line for the man page>"
#                   [DEPENDS <debian package>...] [RECOMMENDS <debian package>...])
#
# SIM puts it in the tandrel-sim package instead of tandrel; DEPENDS and RECOMMENDS add Debian
# packages that dpkg-shlibdeps cannot see (plugins it loads, programs it starts).
find_program(TANDREL_HELP2MAN help2man REQUIRED)
find_program(TANDREL_GZIP gzip REQUIRED)

function(tandrel_command target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "SIM" "SUMMARY" "DEPENDS;RECOMMENDS")
  if(NOT TARGET ${target})
    message(FATAL_ERROR "tandrel_command: no target ${target}")
  endif()
  if(NOT arg_SUMMARY)
    message(FATAL_ERROR "tandrel_command(${target}): SUMMARY is required (the man page's NAME line)")
  endif()
  set(component tandrel)
  if(arg_SIM)
    set(component sim)
  endif()
  set(man ${TANDREL_PACKAGING_DIR}/man/${target}.1)
  set(completion ${TANDREL_PACKAGING_DIR}/completions/${target})

  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${component})

  # What --help cannot say (what the command is for, exit status, files, environment, examples)
  # comes from packaging/man/<command>.h2m, help2man's include file.
  set(include ${CMAKE_SOURCE_DIR}/packaging/man/${target}.h2m)
  if(NOT EXISTS ${include})
    message(FATAL_ERROR "tandrel_command(${target}): ${include} is missing (the man page's "
                        "DESCRIPTION, EXIT STATUS, FILES, ENVIRONMENT and EXAMPLES)")
  endif()
  # COLUMNS fixes the help's wrapping; the version is the release's, so the page does not change
  # with every commit.
  add_custom_command(
    OUTPUT ${man}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${TANDREL_PACKAGING_DIR}/man
    COMMAND ${CMAKE_COMMAND} -E env COLUMNS=80 ${TANDREL_HELP2MAN} --no-info --section=1
            --name=${arg_SUMMARY} --version-string=${PROJECT_VERSION} --source=Zentrik
            "--manual=Zentrik Tandrel" --include=${include} --output=${man}
            $<TARGET_FILE:${target}>
    COMMAND ${TANDREL_GZIP} -9nf ${man}
    DEPENDS ${target} ${include}
    COMMENT "Writing the man page of ${target}"
    VERBATIM)
  add_custom_command(
    OUTPUT ${completion}
    COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${target}> -DNAME=${target}
            -DOUTPUT=${completion} -P ${CMAKE_SOURCE_DIR}/cmake/WriteCompletion.cmake
    DEPENDS ${target} ${CMAKE_SOURCE_DIR}/cmake/WriteCompletion.cmake
    COMMENT "Writing the bash completion of ${target}"
    VERBATIM)
  add_custom_target(${target}_docs ALL DEPENDS ${man}.gz ${completion})
  install(FILES ${man}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
  install(FILES ${completion} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
          COMPONENT ${component})

  set_property(GLOBAL APPEND PROPERTY TANDREL_COMMANDS_${component} ${target})
  set_property(GLOBAL APPEND PROPERTY TANDREL_DEPENDS_${component} ${arg_DEPENDS})
  set_property(GLOBAL APPEND PROPERTY TANDREL_RECOMMENDS_${component} ${arg_RECOMMENDS})
endfunction()
