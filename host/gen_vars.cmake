# Writes the variables file the host reads (the application's build identifier, then row name
# type-code a line) from the application's X-macro list X(row, name, C type, type code), the
# list that also makes the debug table. The build seals it to the library afterwards.
# cmake -DDEF=<step1_vars.def> -DOUT=<karvon.vars> -DID=<build identifier> -P gen_vars.cmake
file(STRINGS "${DEF}" lines REGEX "^[ \t]*X\\(")
set(text "# Variables of the PLC application: its identity, then one a line: row name type-code.\n")
string(APPEND text "# Written by the build from application/step1_vars.def.\n")
string(APPEND text "id ${ID}\n")
foreach(line IN LISTS lines)
  if(line MATCHES "^[ \t]*X\\([ \t]*([0-9]+)[ \t]*,[ \t]*([A-Za-z_][A-Za-z0-9_]*)[ \t]*,[^,]+,[ \t]*([0-9]+)[ \t]*\\)")
    string(APPEND text "${CMAKE_MATCH_1} ${CMAKE_MATCH_2} ${CMAKE_MATCH_3}\n")
  else()
    message(FATAL_ERROR "${DEF}: cannot read the entry '${line}'")
  endif()
endforeach()
file(WRITE "${OUT}" "${text}")
