# Checks that the manual page describes everything qel-sync --help lists, so the two cannot
# drift apart:
#   cmake -DTOOL=<qel-sync> -DPAGE=<qel-sync.1.in> -P check_manual_page.cmake
#   cmake -DHELP_FILE=<a help text> -DPAGE=<qel-sync.1.in> -P check_manual_page.cmake
#
# The help text is a "Usage:" line, then sections titled "Commands:", "Options:" and
# "Exit statuses:" (and optionally "Environment:"). An item is a line of two spaces, the item,
# two or more spaces and its description; a line indented further goes on with the description,
# and an empty or unindented line ends the section. Each item must be described in the page's
# matching section, as the tag of a .TP (or .TQ) paragraph:
#   Commands:       the item's first word           .SH COMMANDS
#   Options:        every word that starts with "-"  .SH OPTIONS
#   Exit statuses:  the item, a number               .SH EXIT STATUS
#   Environment:    the item's first word           .SH ENVIRONMENT
# The title "Exit status:" is taken where "Exit statuses:" is missing.
cmake_minimum_required(VERSION 3.25)

if(NOT DEFINED PAGE)
  message(FATAL_ERROR "PAGE (the manual page source) is required")
endif()
if(DEFINED HELP_FILE)
  file(READ "${HELP_FILE}" help)
  set(help_source "${HELP_FILE}")
elseif(DEFINED TOOL)
  execute_process(COMMAND "${TOOL}" --help RESULT_VARIABLE status OUTPUT_VARIABLE help
                  ERROR_VARIABLE help_errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${TOOL} --help exited with ${status}: ${help_errors}")
  endif()
  set(help_source "${TOOL} --help")
else()
  message(FATAL_ERROR "TOOL (qel-sync) or HELP_FILE is required")
endif()
file(READ "${PAGE}" page)

# Text into a list of lines. What a CMake list would read as a separator or a quote (";", a
# backslash, square brackets) is replaced first; no token compared contains it.
function(split_lines text out)
  string(REPLACE "\\" "/" text "${text}")
  string(REPLACE ";" "," text "${text}")
  string(REPLACE "[" "(" text "${text}")
  string(REPLACE "]" ")" text "${text}")
  string(REPLACE "\r" "" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

# The help text: the items of each section.
split_lines("${help}" help_lines)
list(GET help_lines 0 first_line)
if(NOT first_line MATCHES "^Usage: ")
  message(FATAL_ERROR "${help_source}: the first line is not \"Usage: ...\": ${first_line}")
endif()
set(section "")
set(problems "")
foreach(line IN LISTS help_lines)
  if(line MATCHES "^(Commands|Options|Exit statuses|Exit status|Environment):$")
    string(REPLACE " " "_" section "${CMAKE_MATCH_1}")
    set(seen_${section} TRUE)
  elseif(line STREQUAL "" OR NOT line MATCHES "^ ")
    set(section "")
  elseif(section STREQUAL "" OR line MATCHES "^   ")
    # Outside the sections checked, or the description going on.
  elseif(line MATCHES "^  ([^ ]+( [^ ]+)*)  +[^ ]")
    list(APPEND items_${section} "${CMAKE_MATCH_1}")
  else()
    list(APPEND problems "an item of ${section} without a description: '${line}'")
  endif()
endforeach()

if(seen_Exit_statuses)
  set(exit_section Exit_statuses)
elseif(seen_Exit_status)
  set(exit_section Exit_status)
  message(STATUS "${help_source}: exit statuses under the title \"Exit status:\"")
else()
  set(exit_section Exit_statuses)
endif()
foreach(required Commands Options ${exit_section})
  if(NOT items_${required})
    string(REPLACE "_" " " title "${required}")
    list(APPEND problems "no items under \"${title}:\"")
  endif()
endforeach()

# The manual page: the words of each .TP/.TQ tag, by section, with the fonts, quotes and
# escapes of roff taken out ("\fB\-C\fR \fIdir\fR" and ".BI \-C \" dir\"" are "-C dir").
split_lines("${page}" page_lines)
set(section "")
set(tag_next FALSE)
foreach(line IN LISTS page_lines)
  if(line MATCHES "^\\.SH +\"?([^\"]*)\"?$")
    string(REPLACE " " "_" section "${CMAKE_MATCH_1}")
    set(tag_next FALSE)
  elseif(line MATCHES "^\\.T[PQ]")
    set(tag_next TRUE)
  elseif(tag_next)
    set(tag_next FALSE)
    string(REGEX REPLACE "^\\.[A-Z]+ " "" tag "${line}")
    string(REGEX REPLACE "/f[BIRP]" "" tag "${tag}")
    string(REPLACE "/-" "-" tag "${tag}")
    string(REPLACE "/&" "" tag "${tag}")
    string(REPLACE "\"" " " tag "${tag}")
    string(REPLACE "," " " tag "${tag}")
    string(REGEX REPLACE "[ \t]+" ";" words "${tag}")
    list(REMOVE_ITEM words "")
    list(APPEND page_words_${section} ${words})
    list(GET words 0 first)
    list(APPEND page_first_${section} "${first}")
  endif()
endforeach()

set(checked 0)
macro(expect kind token list_name)
  list(FIND ${list_name} "${token}" found)
  if(found EQUAL -1)
    list(APPEND problems "${kind} ${token}")
  endif()
  math(EXPR checked "${checked} + 1")
endmacro()

foreach(item IN LISTS items_Commands)
  string(REGEX MATCH "^[^ ]+" command "${item}")
  expect("command" "${command}" page_first_COMMANDS)
endforeach()
foreach(item IN LISTS items_Options)
  string(REPLACE "," " " item "${item}")
  string(REGEX MATCHALL "(^| )-[^ ]+" options "${item}")
  if(NOT options)
    list(APPEND problems "an item of Options without an option: '${item}'")
  endif()
  foreach(option IN LISTS options)
    string(STRIP "${option}" option)
    expect("option" "${option}" page_words_OPTIONS)
  endforeach()
endforeach()
foreach(item IN LISTS items_${exit_section})
  if(NOT item MATCHES "^[0-9]+$")
    list(APPEND problems "an exit status that is not a number: '${item}'")
  else()
    expect("exit status" "${item}" page_first_EXIT_STATUS)
  endif()
endforeach()
foreach(item IN LISTS items_Environment)
  string(REGEX MATCH "^[^ ]+" variable "${item}")
  expect("environment variable" "${variable}" page_first_ENVIRONMENT)
endforeach()

if(problems)
  list(JOIN problems "\n  " text)
  message(FATAL_ERROR "${PAGE} does not match ${help_source}:\n  ${text}")
endif()
message(STATUS "${PAGE} describes all ${checked} items of ${help_source}")
