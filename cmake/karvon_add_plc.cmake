# karvon_add_plc(TARGET SOURCES a.st ... [ID HEX] [BARE_NAMES] [TEST_LIBRARY name]): compiles
# Structured Text with karvon-stc and builds the PLC library TARGET (TARGET.so, or TARGET.dll
# with the mingw toolchain) from the runtime, the debugger, the Python bridge, the library's own
# blocks and the generated units, with the variables file TARGET.vars beside it (sealed to the
# library after every link, see include/karvon_vars.h). ID and BARE_NAMES are karvon-stc's --id
# and --bare-names. TEST_LIBRARY also builds the same units as a static library with every
# internal symbol reachable and the platform seams, for test programs.
#
# The units compile with KARVON_WARNINGS when the including project sets it, else with warnings
# as errors: the generated code compiles without one.
#
# The compiler runs on the build machine. In a native build it is the karvon-stc target; in a
# cross build it is built a second time with the build machine's own C++ compiler, unless
# KARVON_STC names a karvon-stc to use.

set(KARVON_STC "" CACHE FILEPATH "A karvon-stc for the build machine (cross builds)")
set(KARVON_SOURCE_ROOT ${CMAKE_CURRENT_LIST_DIR}/..)

if(NOT CMAKE_CROSSCOMPILING)
  set(KARVON_STC_COMMAND $<TARGET_FILE:karvon-stc>)
  set(KARVON_STC_DEPENDS karvon-stc)
elseif(KARVON_STC)
  set(KARVON_STC_COMMAND ${KARVON_STC})
  set(KARVON_STC_DEPENDS ${KARVON_STC})
else()
  include(ExternalProject)
  find_program(KARVON_HOST_CXX NAMES c++ g++ REQUIRED)
  set(stc_dir ${CMAKE_BINARY_DIR}/host-stc)
  ExternalProject_Add(karvon_stc_host
    SOURCE_DIR ${KARVON_SOURCE_ROOT}/compiler
    BINARY_DIR ${stc_dir}
    CMAKE_ARGS -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=${KARVON_HOST_CXX}
    INSTALL_COMMAND ""
    BUILD_ALWAYS ON
    BUILD_BYPRODUCTS ${stc_dir}/karvon-stc)
  set(KARVON_STC_COMMAND ${stc_dir}/karvon-stc)
  set(KARVON_STC_DEPENDS karvon_stc_host ${stc_dir}/karvon-stc)
endif()

function(karvon_add_plc target)
  cmake_parse_arguments(PARSE_ARGV 1 plc "BARE_NAMES" "TEST_LIBRARY;ID" "SOURCES")
  if(NOT plc_SOURCES)
    message(FATAL_ERROR "karvon_add_plc(${target}): no SOURCES")
  endif()
  set(sources "")
  foreach(s IN LISTS plc_SOURCES)
    get_filename_component(abs ${s} ABSOLUTE)
    list(APPEND sources ${abs})
  endforeach()
  set(options "")
  if(plc_ID)
    list(APPEND options --id ${plc_ID})
  endif()
  if(plc_BARE_NAMES)
    list(APPEND options --bare-names)
  endif()
  set(gen ${CMAKE_CURRENT_BINARY_DIR}/${target}_st)
  # The POUs go into units of their own that build in parallel, one for about every 16 KiB of
  # ST (at most 64). The count follows the sources' size when CMake runs, which a change of a
  # source makes it do again.
  set(bytes 0)
  foreach(s IN LISTS sources)
    file(SIZE ${s} size)
    math(EXPR bytes "${bytes} + ${size}")
  endforeach()
  math(EXPR units "${bytes} / 16384 + 1")
  if(units GREATER 64)
    set(units 64)
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${sources})
  set(pou_units "")
  foreach(u RANGE 1 ${units})
    list(APPEND pou_units ${gen}/plc_pous_${u}.cpp)
  endforeach()
  add_custom_command(
    OUTPUT ${gen}/plc_app.h ${gen}/plc_app.cpp ${pou_units} ${gen}/plc_app.vars
    COMMAND ${KARVON_STC_COMMAND} -o ${gen} --units ${units} ${options} ${sources}
    DEPENDS ${sources} ${KARVON_STC_DEPENDS}
    COMMENT "Compiling Structured Text for ${target}"
    VERBATIM)

  set(root ${KARVON_SOURCE_ROOT})
  file(GLOB core CONFIGURE_DEPENDS ${root}/runtime/*.cpp ${root}/debugger/*.cpp ${root}/python/*.cpp)
  file(GLOB blocks CONFIGURE_DEPENDS ${root}/blocks/*.cpp)
  list(APPEND core ${blocks} ${gen}/plc_app.cpp ${pou_units})
  if(NOT WIN32)
    file(GLOB platform CONFIGURE_DEPENDS ${root}/platform/posix/*.cpp)
    list(APPEND core ${platform})
  endif()

  # A user's program builds whatever the C++ compiler warns about; the project's own suites make
  # warnings errors through KARVON_WARNINGS (-DKARVON_WERROR=ON).
  if(DEFINED KARVON_WARNINGS)
    set(warnings ${KARVON_WARNINGS})
  else()
    set(warnings -Wall -Wextra)
  endif()

  add_library(${target} SHARED ${core})
  # A program linking the library sees only the public headers.
  target_include_directories(${target} PRIVATE ${root} ${gen} PUBLIC ${root}/include)
  target_compile_definitions(${target} PRIVATE KARVON_BUILD)
  target_compile_options(${target} PRIVATE ${warnings})
  set_target_properties(${target} PROPERTIES
    C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
    PREFIX "")
  if(WIN32)
    target_link_libraries(${target} PRIVATE winmm)
    # Only Windows system DLLs may be imported: the C++ runtime and winpthreads go in statically.
    target_link_options(${target} PRIVATE -static -static-libgcc -static-libstdc++)
  else()
    find_package(Threads REQUIRED)
    target_link_libraries(${target} PRIVATE Threads::Threads)
    # (clang's sanitizer runtime of a fuzz build resolves in the program that loads the library)
    if(NOT KARVON_FUZZ)
      target_link_options(${target} PRIVATE -Wl,--no-undefined)
    endif()
  endif()
  # The variables file goes beside the library, named after it, sealed to the library just
  # linked: a host refuses it beside any other build.
  set(vars_file $<TARGET_FILE_DIR:${target}>/${target}.vars)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${KARVON_STC_COMMAND} --seal $<TARGET_FILE:${target}> ${vars_file}
            ${gen}/plc_app.vars
    VERBATIM)

  if(plc_TEST_LIBRARY)
    add_library(${plc_TEST_LIBRARY} STATIC ${core})
    target_include_directories(${plc_TEST_LIBRARY} PUBLIC ${root} ${root}/include ${gen})
    target_compile_definitions(${plc_TEST_LIBRARY} PUBLIC KARVON_BUILD)
    target_compile_options(${plc_TEST_LIBRARY} PRIVATE ${warnings})
    if(WIN32)
      target_link_libraries(${plc_TEST_LIBRARY} PUBLIC winmm)
    else()
      find_package(Threads REQUIRED)
      target_link_libraries(${plc_TEST_LIBRARY} PUBLIC Threads::Threads)
      target_compile_definitions(${plc_TEST_LIBRARY} PUBLIC KARVON_TEST_SEAMS)
    endif()
  endif()
endfunction()
