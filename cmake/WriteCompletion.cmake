# Writes OUTPUT, the bash completion of the program NAME (file PROGRAM), from its own --help, so
# the completion offers exactly the options the program has. Understood: option lines of the
# argparse-style and CLI11 help ("-f FILE, --system_image FILE", "--device KIND:{kit,corvane}"),
# positional arguments, and command choices in the usage line ("{login,logout}").
# A value is completed by its name: FILE, IMAGE, PATH as files, DIR as folders, PORT as serial
# devices, {a,b} as those words; other values get no guess.
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${CMAKE_COMMAND} -E env COLUMNS=200 ${PROGRAM} --help
  OUTPUT_VARIABLE help RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NAME} --help failed (${rc}): ${err}")
endif()

set(options "")
set(files "")
set(dirs "")
set(ports "")
set(others "")
set(choices_cases "")
set(positional "")
string(REPLACE ";" "," help "${help}")
string(REPLACE "\n" ";" lines "${help}")
set(section "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[A-Za-z][A-Za-z ]*:")
    string(TOLOWER "${line}" section)
  endif()
  if(line MATCHES "^usage: " OR line MATCHES "^Usage: ")
    if(line MATCHES " {([A-Za-z0-9_,-]+)}")
      string(REPLACE "," " " positional "${CMAKE_MATCH_1}")
      set(positional "_tandrel_words '${positional}'")
    endif()
  elseif(line MATCHES "^  +(-[^ ].*)$")
    # The invocation ends where two blanks start the help text.
    set(invocation "${CMAKE_MATCH_1}")
    string(REGEX REPLACE "  .*$" "" invocation "${invocation}")
    string(REGEX REPLACE ", *-" ";-" parts "${invocation}")
    set(names "")
    set(value "")
    foreach(part IN LISTS parts)
      if(part MATCHES "^(-[-A-Za-z0-9_]+)[ =]?(.*)$")
        list(APPEND names ${CMAKE_MATCH_1})
        if(NOT CMAKE_MATCH_2 STREQUAL "")
          set(value "${CMAKE_MATCH_2}")
        endif()
      endif()
    endforeach()
    list(APPEND options ${names})
    string(REPLACE ";" "|" pattern "${names}")
    # The value's name, without CLI11's type and default ("KIND:{kit,corvane}=kit").
    string(REGEX REPLACE "=.*$" "" value "${value}")
    if(value STREQUAL "")
    elseif(value MATCHES "^[A-Z_]*:?{([^}]*)}")
      string(REPLACE "," " " words "${CMAKE_MATCH_1}")
      string(APPEND choices_cases
        "        ${pattern}) _tandrel_words '${words}'; return ;;\n")
    elseif(value MATCHES "^[^:]*DIR")
      list(APPEND dirs ${names})
    elseif(value MATCHES "^[^:]*PORT")
      list(APPEND ports ${names})
    elseif(value MATCHES "^[^:]*(FILE|IMAGE|PATH)")
      list(APPEND files ${names})
    else()
      list(APPEND others ${names})
    endif()
  elseif(section MATCHES "^positional" AND line MATCHES "^  +([A-Z][A-Z_]*)( |$)")
    if(CMAKE_MATCH_1 MATCHES "FILE|IMAGE|PATH")
      set(positional "_tandrel_files -f")
    endif()
  endif()
endforeach()
list(REMOVE_DUPLICATES options)
if(options STREQUAL "")
  message(FATAL_ERROR "${NAME} --help lists no options: nothing to complete")
endif()

set(cases "")
foreach(kind files dirs ports others)
  if(NOT ${kind} STREQUAL "")
    string(REPLACE ";" "|" pattern "${${kind}}")
    if(kind STREQUAL "files")
      set(action "_tandrel_files -f")
    elseif(kind STREQUAL "dirs")
      set(action "_tandrel_files -d")
    elseif(kind STREQUAL "ports")
      set(action "[[ $cur ]] || cur=/dev/tty; _tandrel_files -f")
    else()
      set(action ":")
    endif()
    string(APPEND cases "        ${pattern}) ${action}; return ;;\n")
  endif()
endforeach()
string(APPEND cases "${choices_cases}")
string(REPLACE ";" " " words "${options}")
string(MAKE_C_IDENTIFIER "_tandrel_${NAME}" function)
if(positional STREQUAL "")
  set(positional ":")
endif()
# Needs bash alone (no bash-completion helpers), so it can be tried without them.
file(CONFIGURE OUTPUT ${OUTPUT} @ONLY CONTENT [=[
# bash completion for @NAME@; generated from `@NAME@ --help` when it was built.
@function@() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    _tandrel_words() { mapfile -t COMPREPLY < <(compgen -W "$1" -- "$cur"); }
    _tandrel_files() {
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen "$1" -- "$cur")
    }
    COMPREPLY=()
    case $prev in
@cases@    esac
    if [[ $cur == -* ]]; then
        _tandrel_words '@words@'
        return
    fi
    @positional@
} && complete -F @function@ @NAME@
]=])
