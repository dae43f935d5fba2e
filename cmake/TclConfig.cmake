# Finds the one Tcl to build against and reads its tclConfig.sh.
#
# Input (cache): TCL_CONFIG, the tclConfig.sh to use; else TCLSH, whose Tcl is asked where its
# tclConfig.sh lies; else a tclConfig.sh under CMAKE_PREFIX_PATH; else the tclsh on PATH.
# When both TCL_CONFIG and TCLSH are given they must be the same Tcl.
#
# Output: KOVRA_TCL_VERSION (e.g. 8.6), KOVRA_TCL_INCLUDE_DIRS, KOVRA_TCL_STUB_LIBRARY,
# KOVRA_TCL_LIBRARY (the full library, where tclConfig.sh names one that exists),
# KOVRA_TCL_PACKAGE_DIR (the first folder of that Tcl's package path) and KOVRA_TCLSH (the
# tclsh of that Tcl, where one was found).

# Asks a tclsh for its Tcl version and the folder its libraries were installed in.
function(kovra_probe_tclsh tclsh versionVar libdirVar)
  file(WRITE ${CMAKE_BINARY_DIR}/CMakeFiles/kovra-tcl-probe.tcl
    "puts [info tclversion]\nputs [::tcl::pkgconfig get libdir,install]\n")
  execute_process(COMMAND ${tclsh} ${CMAKE_BINARY_DIR}/CMakeFiles/kovra-tcl-probe.tcl
    OUTPUT_VARIABLE output ERROR_VARIABLE errors RESULT_VARIABLE status
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "Tcl: ${tclsh} does not run: ${errors}")
  endif()
  string(REPLACE "\n" ";" output "${output}")
  list(GET output 0 version)
  list(GET output 1 libdir)
  set(${versionVar} ${version} PARENT_SCOPE)
  set(${libdirVar} ${libdir} PARENT_SCOPE)
endfunction()

macro(kovra_find_tcl)
  if(TCLSH)
    find_program(KOVRA_TCLSH_PATH NAMES ${TCLSH} NO_CACHE)
    if(NOT KOVRA_TCLSH_PATH)
      message(FATAL_ERROR "Tcl: no ${TCLSH} found")
    endif()
  elseif(NOT TCL_CONFIG AND CMAKE_PREFIX_PATH)
    # A Tcl installed under one of the prefixes named (CMAKE_PREFIX_PATH=/opt/tcl9).
    find_file(kovra_prefix_config tclConfig.sh PATHS ${CMAKE_PREFIX_PATH}
      PATH_SUFFIXES lib lib/tcl9.0 lib/tcl8.6 NO_DEFAULT_PATH NO_CACHE)
    if(kovra_prefix_config)
      set(TCL_CONFIG ${kovra_prefix_config})
    endif()
  endif()
  if(NOT TCLSH AND NOT TCL_CONFIG)
    find_program(KOVRA_TCLSH_PATH NAMES tclsh tclsh8.6 tclsh9.0 NO_CACHE)
    if(NOT KOVRA_TCLSH_PATH)
      message(FATAL_ERROR "Tcl: no tclsh found; name one with TCLSH or its tclConfig.sh with TCL_CONFIG")
    endif()
  endif()
  if(KOVRA_TCLSH_PATH)
    kovra_probe_tclsh(${KOVRA_TCLSH_PATH} kovra_tclsh_version kovra_tclsh_libdir)
  endif()

  set(kovra_tcl_config "${TCL_CONFIG}")
  if(NOT kovra_tcl_config)
    foreach(candidate ${kovra_tclsh_libdir}/tcl${kovra_tclsh_version}/tclConfig.sh
                      ${kovra_tclsh_libdir}/tclConfig.sh)
      if(EXISTS ${candidate})
        set(kovra_tcl_config ${candidate})
        break()
      endif()
    endforeach()
    if(NOT kovra_tcl_config)
      message(FATAL_ERROR "Tcl: no tclConfig.sh beside ${KOVRA_TCLSH_PATH} (in ${kovra_tclsh_libdir}); "
        "install its development files (tcl-dev) or name one with TCL_CONFIG")
    endif()
  elseif(NOT EXISTS ${kovra_tcl_config})
    message(FATAL_ERROR "Tcl: TCL_CONFIG ${kovra_tcl_config} does not exist")
  endif()

  # tclConfig.sh is a shell script of assignments: let a shell read it.
  execute_process(
    COMMAND sh -c ". \"$1\" && printf '%s\\n' \"$TCL_VERSION\" \"$TCL_INCLUDE_SPEC\" \"$TCL_STUB_LIB_PATH\" \"$TCL_PACKAGE_PATH\" \"$TCL_EXEC_PREFIX\" \"$TCL_LIB_SPEC\" \"$TCL_LIB_FILE\""
            kovra-tcl-config ${kovra_tcl_config}
    OUTPUT_VARIABLE kovra_tcl_vars RESULT_VARIABLE kovra_status ERROR_VARIABLE kovra_errors
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT kovra_status EQUAL 0)
    message(FATAL_ERROR "Tcl: cannot read ${kovra_tcl_config}: ${kovra_errors}")
  endif()
  string(REPLACE ";" " " kovra_tcl_vars "${kovra_tcl_vars}")
  string(REPLACE "\n" ";" kovra_tcl_vars "${kovra_tcl_vars}")
  list(GET kovra_tcl_vars 0 KOVRA_TCL_VERSION)
  list(GET kovra_tcl_vars 1 kovra_include_spec)
  list(GET kovra_tcl_vars 2 KOVRA_TCL_STUB_LIBRARY)
  list(GET kovra_tcl_vars 3 kovra_package_path)
  list(GET kovra_tcl_vars 4 kovra_exec_prefix)
  list(GET kovra_tcl_vars 5 kovra_lib_spec)
  list(GET kovra_tcl_vars 6 kovra_lib_file)

  if(KOVRA_TCL_VERSION VERSION_LESS 8.6)
    message(FATAL_ERROR "Tcl: ${kovra_tcl_config} is Tcl ${KOVRA_TCL_VERSION}; Kovra needs Tcl 8.6 or later")
  endif()
  if(kovra_tclsh_version AND NOT kovra_tclsh_version STREQUAL KOVRA_TCL_VERSION)
    message(FATAL_ERROR "Tcl: ${KOVRA_TCLSH_PATH} is Tcl ${kovra_tclsh_version} but ${kovra_tcl_config} "
      "is Tcl ${KOVRA_TCL_VERSION}; name one Tcl only, or both of the same")
  endif()
  if(NOT EXISTS "${KOVRA_TCL_STUB_LIBRARY}")
    message(FATAL_ERROR "Tcl: the stubs library ${KOVRA_TCL_STUB_LIBRARY} named by ${kovra_tcl_config} is missing")
  endif()

  separate_arguments(kovra_include_spec UNIX_COMMAND "${kovra_include_spec}")
  set(KOVRA_TCL_INCLUDE_DIRS "")
  foreach(flag ${kovra_include_spec})
    if(flag MATCHES "^-I(.+)$")
      list(APPEND KOVRA_TCL_INCLUDE_DIRS ${CMAKE_MATCH_1})
    endif()
  endforeach()
  find_path(kovra_tcl_h tcl.h PATHS ${KOVRA_TCL_INCLUDE_DIRS} NO_DEFAULT_PATH NO_CACHE)
  if(NOT kovra_tcl_h)
    message(FATAL_ERROR "Tcl: no tcl.h in ${KOVRA_TCL_INCLUDE_DIRS} (from ${kovra_tcl_config})")
  endif()

  # The full Tcl library, for programs that embed an interpreter (the unit tests).
  separate_arguments(kovra_lib_spec UNIX_COMMAND "${kovra_lib_spec}")
  set(KOVRA_TCL_LIBRARY "")
  foreach(flag ${kovra_lib_spec})
    if(flag MATCHES "^-L(.+)$")
      if(EXISTS "${CMAKE_MATCH_1}/${kovra_lib_file}")
        set(KOVRA_TCL_LIBRARY "${CMAKE_MATCH_1}/${kovra_lib_file}")
      endif()
    endif()
  endforeach()

  # Tcl 8.6 separates the package path with white space, Tcl 9 with colons.
  string(REGEX REPLACE "[ \t:]+" ";" kovra_package_path "${kovra_package_path}")
  list(FILTER kovra_package_path EXCLUDE REGEX "^$")
  list(GET kovra_package_path 0 KOVRA_TCL_PACKAGE_DIR)

  if(KOVRA_TCLSH_PATH)
    set(KOVRA_TCLSH ${KOVRA_TCLSH_PATH})
  elseif(EXISTS ${kovra_exec_prefix}/bin/tclsh${KOVRA_TCL_VERSION})
    set(KOVRA_TCLSH ${kovra_exec_prefix}/bin/tclsh${KOVRA_TCL_VERSION})
  else()
    set(KOVRA_TCLSH "")
  endif()
  message(STATUS "Tcl ${KOVRA_TCL_VERSION}: ${kovra_tcl_config}")
endmacro()
