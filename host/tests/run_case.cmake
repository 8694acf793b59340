# Runs karvon_host once and checks its exit code and output.
#   PROGRAM    the program; EMULATOR runs it (Wine for the Windows build), may be empty
#   ARGS       its arguments, separated by '|'
#   WORKDIR    a directory of the case's own (the PLC writes its retain file there)
#   EXPECT_RC  the exit code it must give
#   EXPECT     a regular expression its output (standard output and error) must match
#   REJECT     when set, a regular expression the output must not match
#   TABLE_COLUMNS  when set, no line of the live table may be longer
#   RECORD     when set, the recording the program wrote (a file name in WORKDIR), read back by
#              PYTHON with check_record.py against its output
#   CHECK_JSON when set, the standard output is checked by PYTHON with check_json.py
#   CHECK_VALUES  when set, the minimum number of expect steps that must have passed, each
#              agreeing with the last value the program printed for that variable
string(REPLACE "|" ";" args "${ARGS}")
file(REMOVE_RECURSE "${WORKDIR}")
file(MAKE_DIRECTORY "${WORKDIR}")
execute_process(COMMAND ${EMULATOR} "${PROGRAM}" ${args}
                WORKING_DIRECTORY "${WORKDIR}"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 600)
string(REPLACE "\r" "" out "${out}")
string(REPLACE "\r" "" err "${err}")
set(shown "--- standard output:\n${out}\n--- standard error:\n${err}")
if(NOT "${rc}" STREQUAL "${EXPECT_RC}")
  message(FATAL_ERROR "exit code ${rc}, expected ${EXPECT_RC}\n${shown}")
endif()
if(DEFINED EXPECT AND NOT "${out}${err}" MATCHES "${EXPECT}")
  message(FATAL_ERROR "output does not match '${EXPECT}'\n${shown}")
endif()
if(DEFINED RECORD)
  file(WRITE "${WORKDIR}/output.txt" "${out}")
  get_filename_component(here "${CMAKE_CURRENT_LIST_FILE}" DIRECTORY)
  execute_process(COMMAND "${PYTHON}" "${here}/check_record.py" "${WORKDIR}/output.txt" "${WORKDIR}/${RECORD}"
                  RESULT_VARIABLE check_rc OUTPUT_VARIABLE check_out ERROR_VARIABLE check_err)
  if(NOT check_rc EQUAL 0)
    message(FATAL_ERROR "the recording ${RECORD} does not agree: ${check_out}${check_err}\n${shown}")
  endif()
endif()
if(DEFINED CHECK_JSON)
  file(WRITE "${WORKDIR}/output.txt" "${out}")
  get_filename_component(here "${CMAKE_CURRENT_LIST_FILE}" DIRECTORY)
  execute_process(COMMAND "${PYTHON}" "${here}/check_json.py" "${WORKDIR}/output.txt"
                  RESULT_VARIABLE check_rc OUTPUT_VARIABLE check_out ERROR_VARIABLE check_err)
  if(NOT check_rc EQUAL 0)
    message(FATAL_ERROR "the JSON output does not hold: ${check_out}${check_err}\n${shown}")
  endif()
endif()
if(DEFINED REJECT AND "${out}${err}" MATCHES "${REJECT}")
  message(FATAL_ERROR "output matches '${REJECT}'\n${shown}")
endif()
if(DEFINED TABLE_COLUMNS)
  string(REPLACE ";" "," flat "${out}")
  string(REPLACE "\n" ";" lines "${flat}")
  foreach(line IN LISTS lines)
    string(LENGTH "${line}" length)
    if(line MATCHES "^(tick |  )" AND length GREATER_EQUAL TABLE_COLUMNS)
      message(FATAL_ERROR "a table line of ${length} columns: '${line}'\n${shown}")
    endif()
  endforeach()
endif()
if(DEFINED CHECK_VALUES)
  string(REPLACE ";" "," flat "${out}")
  string(REPLACE "\n" ";" lines "${flat}")
  set(checked 0)
  foreach(line IN LISTS lines)
    if(line MATCHES "^\\[tick [0-9]+\\] ([A-Za-z_][A-Za-z0-9_]*) = (.*)$")
      set(name "${CMAKE_MATCH_1}")
      set(value "${CMAKE_MATCH_2}")
      string(REGEX REPLACE " \\(forced\\)$" "" value "${value}")
      set("value_${name}" "${value}")
    elseif(line MATCHES "^\\[tick [0-9]+\\] line [0-9]+: expect ([A-Za-z_][A-Za-z0-9_]*) = (.*): ok$")
      set(name "${CMAKE_MATCH_1}")
      set(expected "${CMAKE_MATCH_2}")
      if(NOT "${value_${name}}" STREQUAL "${expected}")
        message(FATAL_ERROR "'${line}', but the last value printed for ${name} is '${value_${name}}'\n${shown}")
      endif()
      math(EXPR checked "${checked} + 1")
    elseif(line MATCHES "FAILED")
      message(FATAL_ERROR "failed step: ${line}\n${shown}")
    endif()
  endforeach()
  if(checked LESS CHECK_VALUES)
    message(FATAL_ERROR "${checked} expect steps passed, expected ${CHECK_VALUES}\n${shown}")
  endif()
endif()
