# Writes OUTPUT, the bash completion of the program NAME (file PROGRAM), from its own --help, so
# the completion offers exactly the options the program has. Understood: option lines of the
# argparse-style and CLI11 help ("-f FILE, --system_image FILE", "--device KIND:{kit,corvane}"),
# positional arguments, command choices in the usage line ("{login,logout}") and CLI11
# subcommands, whose own --help gives their options.
# A value is completed by its name: FILE, IMAGE, PATH as files, JOB as JSON job files, DIR as
# folders, PORT as the serial ports `updater -k` lists, {a,b} as those words; others get no guess.
cmake_minimum_required(VERSION 3.25)

function(read_help out)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env COLUMNS=200 ${PROGRAM} ${ARGN} --help
    OUTPUT_VARIABLE help RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NAME} ${ARGN} --help failed (${rc}): ${err}")
  endif()
  set(${out} "${help}" PARENT_SCOPE)
endfunction()

# Sets <prefix>_words (the options), <prefix>_cases (case arms for the word before the cursor),
# <prefix>_positional (the action for a word that is no option) and <prefix>_subcommands.
function(parse_help help prefix)
  set(options "")
  set(files "")
  set(jobs "")
  set(dirs "")
  set(ports "")
  set(others "")
  set(choices_cases "")
  set(positional "")
  set(subcommands "")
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
      # The invocation ends where two blanks start the help text; CLI11 adds its constraints.
      set(invocation "${CMAKE_MATCH_1}")
      string(REGEX REPLACE "  .*$" "" invocation "${invocation}")
      string(REGEX REPLACE " (Excludes|Needs): .*$" "" invocation "${invocation}")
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
      elseif(value MATCHES "^[^:]*JOB")
        list(APPEND jobs ${names})
      elseif(value MATCHES "^[^:]*(FILE|IMAGE|PATH)")
        list(APPEND files ${names})
      else()
        list(APPEND others ${names})
      endif()
    elseif(section MATCHES "^subcommands" AND line MATCHES "^  +([a-z][-a-z0-9_]*)( |$)")
      list(APPEND subcommands ${CMAKE_MATCH_1})
    elseif(section MATCHES "^positional" AND line MATCHES "^  +([A-Z][A-Z_]*)( |$)")
      if(line MATCHES "FILE|IMAGE|PATH")
        set(positional "_tandrel_files -f")
      endif()
    endif()
  endforeach()
  list(REMOVE_DUPLICATES options)

  set(cases "")
  foreach(kind files jobs dirs ports others)
    if(NOT ${kind} STREQUAL "")
      string(REPLACE ";" "|" pattern "${${kind}}")
      if(kind STREQUAL "files")
        set(action "_tandrel_files -f")
      elseif(kind STREQUAL "jobs")
        set(action "_tandrel_jobs")
      elseif(kind STREQUAL "dirs")
        set(action "_tandrel_files -d")
      elseif(kind STREQUAL "ports")
        set(action "_tandrel_ports")
      else()
        set(action ":")
      endif()
      string(APPEND cases "        ${pattern}) ${action}; return ;;\n")
    endif()
  endforeach()
  string(APPEND cases "${choices_cases}")
  if(positional STREQUAL "")
    set(positional ":")
  endif()
  string(REPLACE ";" " " words "${options}")
  set(${prefix}_words "${words}" PARENT_SCOPE)
  set(${prefix}_cases "${cases}" PARENT_SCOPE)
  set(${prefix}_positional "${positional}" PARENT_SCOPE)
  set(${prefix}_subcommands "${subcommands}" PARENT_SCOPE)
endfunction()

read_help(help)
parse_help("${help}" top)
if(top_words STREQUAL "")
  message(FATAL_ERROR "${NAME} --help lists no options: nothing to complete")
endif()

# A program with subcommands completes the subcommand's own options once it is on the line.
set(subcommand_arms "")
if(NOT top_subcommands STREQUAL "")
  string(REPLACE ";" " " subcommand_words "${top_subcommands}")
  set(top_positional "_tandrel_words '${subcommand_words}'")
  string(REPLACE ";" "|" subcommand_pattern "${top_subcommands}")
  foreach(sub IN LISTS top_subcommands)
    read_help(sub_help ${sub})
    parse_help("${sub_help}" sub)
    string(APPEND subcommand_arms "        ${sub})
            case $prev in
${sub_cases}            esac
            if [[ $cur == -* ]]; then
                _tandrel_words '${sub_words}'
                return
            fi
            ${sub_positional}
            return ;;
")
  endforeach()
  set(subcommand_arms "    local word sub=
    for word in \"\${COMP_WORDS[@]:1:COMP_CWORD-1}\"; do
        case $word in ${subcommand_pattern}) sub=$word; break ;; esac
    done
    case $sub in
${subcommand_arms}    esac
")
endif()

string(MAKE_C_IDENTIFIER "_tandrel_${NAME}" function)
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
    # Job files, and folders to find them in.
    _tandrel_jobs() {
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -d -- "$cur"; compgen -f -X '!*.[jJ][sS][oO][nN]' -- "$cur")
    }
    # The serial ports Tandrel sees (plugged-in and simulated devices), else the usual names.
    _tandrel_ports() {
        local ports
        ports=$(updater -k 2>/dev/null | awk 'NR > 1 { print $1 }')
        [[ $ports ]] || ports=$(compgen -G '/dev/tty[UA][SC][BM]*'; compgen -G '/dev/serial/by-id/*')
        mapfile -t COMPREPLY < <(compgen -W "$ports" -- "$cur")
    }
    COMPREPLY=()
@subcommand_arms@    case $prev in
@top_cases@    esac
    if [[ $cur == -* ]]; then
        _tandrel_words '@top_words@'
        return
    fi
    @top_positional@
} && complete -F @function@ @NAME@
]=])
