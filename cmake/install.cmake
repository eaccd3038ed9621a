# Installing the program: itself in bin/, the plug-in and FFmpeg's module in
# lib/vantrell/, found from the program's own folder at run time so that any
# prefix works; its manual page, made from its --help; and a Debian package
# of the same (cpack -G DEB).
include(GNUInstallDirs)
set(VANTRELL_INSTALL_LIBRARY_DIR "lib/vantrell" CACHE STRING
  "The plug-in's and FFmpeg module's folder, relative to the prefix")
foreach(dir CMAKE_INSTALL_BINDIR VANTRELL_INSTALL_LIBRARY_DIR)
  if(IS_ABSOLUTE "${${dir}}")
    message(FATAL_ERROR "${dir} must be relative to the prefix, got ${${dir}}")
  endif()
endforeach()
file(RELATIVE_PATH library_from_program "/${CMAKE_INSTALL_BINDIR}"
  "/${VANTRELL_INSTALL_LIBRARY_DIR}")
target_compile_definitions(vantrell_ffmpeg_loader PRIVATE
  VANTRELL_LIBRARY_DIR_FROM_PROGRAM="${library_from_program}")
target_compile_definitions(vantrell_tool PRIVATE VANTRELL_VERSION="${PROJECT_VERSION}")

install(TARGETS vantrell RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS Vantrell vantrell_ffmpeg LIBRARY DESTINATION ${VANTRELL_INSTALL_LIBRARY_DIR})

# The page is made by running the program, which a sanitizer's runtime may
# not let finish quietly; nobody installs such a build.
if(NOT VANTRELL_SANITIZE)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(manual ${PROJECT_BINARY_DIR}/vantrell.1.gz)
  add_custom_command(
    OUTPUT ${manual}
    COMMAND Python3::Interpreter ${CMAKE_CURRENT_LIST_DIR}/help_to_man.py $<TARGET_FILE:vantrell>
            "filter video clips with the Vantrell plug-in's key-colour functions" ${manual}
    DEPENDS vantrell ${CMAKE_CURRENT_LIST_DIR}/help_to_man.py
    COMMENT "Making the manual page from vantrell --help"
    VERBATIM)
  add_custom_target(vantrell_manual ALL DEPENDS ${manual})
  install(FILES ${manual} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

set(VANTRELL_PACKAGE_MAINTAINER "Vantrell developers <vantrell@localhost>" CACHE STRING
  "The Debian package's Maintainer field")
set(CPACK_PACKAGE_NAME vantrell)
set(CPACK_PACKAGE_VENDOR "Vantrell")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${VANTRELL_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "key-colour mask and snap filters for YUV 4:2:0 video")
set(CPACK_PACKAGE_DESCRIPTION "The vantrell program applies a chain of the Vantrell \
plug-in's functions (Vantrell, a key mask; Osmerin and RGBOsmerin, a key snap) to a video clip, \
writes YUV4MPEG2 and PNG pictures, finds the key of a backdrop, and serves a local page to tune \
a script on.")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
# The libraries come from dpkg-shlibdeps over every file, FFmpeg's module
# included; the contact sheet's labels need the font by name.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-dejavu-core")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "ffmpeg")
set(CPACK_GENERATOR DEB)
include(CPack)
