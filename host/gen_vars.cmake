# Writes the variables file the host reads (the application's build identifier, then row name
# type-code type a line) from the application's X-macro list X(row, name, C type,
# KARVON_TYPE_...), the list that also makes the debug table; each code's number is the one
# include/karvon.h gives its enumerator. The build seals it to the library afterwards.
# cmake -DDEF=<step1_vars.def> -DHEADER=<karvon.h> -DOUT=<karvon.vars> -DID=<build identifier>
#       -P gen_vars.cmake
file(STRINGS "${HEADER}" codes REGEX "^[ \t]*KARVON_TYPE_[A-Z_]+ = [0-9]+,?$")
foreach(line IN LISTS codes)
  string(REGEX MATCH "KARVON_TYPE_([A-Z_]+) = ([0-9]+)" _ "${line}")
  set("code_${CMAKE_MATCH_1}" "${CMAKE_MATCH_2}")
endforeach()
file(STRINGS "${DEF}" lines REGEX "^[ \t]*X\\(")
set(text "# Variables of the PLC application: its identity, then one a line: row name type-code type.\n")
string(APPEND text "# Written by the build from application/step1_vars.def.\n")
string(APPEND text "id ${ID}\n")
foreach(line IN LISTS lines)
  set(code "")
  if(line MATCHES "^[ \t]*X\\([ \t]*([0-9]+)[ \t]*,[ \t]*([A-Za-z_][A-Za-z0-9_]*)[ \t]*,[^,]+,[ \t]*KARVON_TYPE_([A-Z_]+)[ \t]*\\)")
    set(code "${code_${CMAKE_MATCH_3}}")
  endif()
  if(code STREQUAL "")
    message(FATAL_ERROR "${DEF}: cannot read the entry '${line}'")
  endif()
  string(APPEND text "${CMAKE_MATCH_1} ${CMAKE_MATCH_2} ${code} ${CMAKE_MATCH_3}\n")
endforeach()
file(WRITE "${OUT}" "${text}")
