# Install step (run by cmake --install with the variables that CMakeLists.txt sets before it).

if(KOVRA_INSTALL_DIR)
  if(IS_ABSOLUTE "${KOVRA_INSTALL_DIR}")
    set(folder "${KOVRA_INSTALL_DIR}")
  else()
    set(folder "${CMAKE_INSTALL_PREFIX}/${KOVRA_INSTALL_DIR}")
  endif()
elseif(CMAKE_INSTALL_PREFIX STREQUAL "/usr/local" AND KOVRA_TCL_PACKAGE_DIR)
  # The default prefix: where the Tcl built against looks for packages.
  set(folder "${KOVRA_TCL_PACKAGE_DIR}/${KOVRA_FOLDER}")
else()
  set(folder "${CMAKE_INSTALL_PREFIX}/lib/${KOVRA_FOLDER}")
endif()

file(INSTALL DESTINATION "${folder}" TYPE MODULE FILES "${KOVRA_LIBRARY}")
get_filename_component(library_name "${KOVRA_LIBRARY}" NAME)
if(KOVRA_STRIP)
  # Debug information stays in the build tree's copy.
  execute_process(COMMAND "${KOVRA_STRIP}" --strip-unneeded "$ENV{DESTDIR}${folder}/${library_name}"
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "could not strip $ENV{DESTDIR}${folder}/${library_name}")
  endif()
endif()
file(INSTALL DESTINATION "${folder}" TYPE FILE FILES "${KOVRA_PKGINDEX}" "${KOVRA_TDBC_SCRIPT}")
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/share/man/mann" TYPE FILE FILES "${KOVRA_MANUAL}")
