# What `cmake --install` puts in place, and the Debian package of the same
# files (`cpack -G DEB` in the build directory): the four programs, their
# man pages, the desktop entry and the icon, the guest programming guide
# and, when it is built, the demo disk image.
include(GNUInstallDirs)

install(TARGETS risc-headless risc-asm risc-mkimage RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(RISC_SDL)
  install(TARGETS risc RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# Man pages, compressed as Debian keeps them.
set(RISC_MAN_PAGES risc risc-headless risc-asm risc-mkimage)
set(RISC_MAN_DIR ${CMAKE_BINARY_DIR}/man)
set(RISC_MAN_FILES)
foreach(page ${RISC_MAN_PAGES})
  set(src ${PROJECT_SOURCE_DIR}/docs/man/${page}.1)
  set(out ${RISC_MAN_DIR}/${page}.1.gz)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${RISC_MAN_DIR}
    COMMAND ${CMAKE_COMMAND} -E copy ${src} ${RISC_MAN_DIR}/${page}.1
    COMMAND gzip -9nf ${RISC_MAN_DIR}/${page}.1
    DEPENDS ${src}
    COMMENT "Compressing the man page ${page}.1"
    VERBATIM)
  list(APPEND RISC_MAN_FILES ${out})
endforeach()
add_custom_target(risc-man-pages ALL DEPENDS ${RISC_MAN_FILES})
install(FILES ${RISC_MAN_FILES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The icon: the drawing as SVG, and PNGs of it at whole multiples of its grid.
add_executable(risc-icon tools/risc-icon.cpp)
target_link_libraries(risc-icon PRIVATE risc_host)
target_compile_options(risc-icon PRIVATE ${RISC_WARNINGS})
set(RISC_ICON_DIR ${CMAKE_BINARY_DIR}/icons/hicolor)
set(RISC_ICON_FILES)
foreach(side 32 64 128 256)
  list(APPEND RISC_ICON_FILES ${RISC_ICON_DIR}/${side}x${side}/apps/risc.png)
endforeach()
add_custom_command(
  OUTPUT ${RISC_ICON_FILES}
  COMMAND risc-icon ${RISC_ICON_DIR}
  DEPENDS risc-icon
  COMMENT "Drawing the icon"
  VERBATIM)
add_custom_target(risc-icons ALL DEPENDS ${RISC_ICON_FILES})
install(DIRECTORY ${RISC_ICON_DIR} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons)
install(FILES docs/icon/risc.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

install(FILES docs/guest-programming.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES tools/asm/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME assembler.md)
# The guide's worked example, which builds where it is installed.
install(FILES docs/examples/echo.s docs/examples/io.s DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

if(TARGET demo-img)
  install(FILES ${CMAKE_BINARY_DIR}/demo.img DESTINATION ${CMAKE_INSTALL_DATADIR}/risc)
  set(RISC_WITH_DEMO ON)
else()
  set(RISC_WITH_DEMO OFF)
endif()

# The desktop entry is written at install time, with its demo action when the
# demo image is installed.
install(CODE "
  set(RISC_DESKTOP_TEMPLATE [[${PROJECT_SOURCE_DIR}/docs/risc.desktop.in]])
  set(RISC_DATADIR [[${CMAKE_INSTALL_DATADIR}]])
  set(RISC_WITH_DEMO ${RISC_WITH_DEMO})
  include([[${CMAKE_CURRENT_LIST_DIR}/install-desktop.cmake]])
")

# The Debian package.
if(PROJECT_VERSION)
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
else()
  set(CPACK_PACKAGE_VERSION 0.1.0)
endif()
set(CPACK_PACKAGE_NAME risc)
set(CPACK_PACKAGE_VENDOR risc)
set(CPACK_PACKAGE_CONTACT "risc maintainers <risc@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "emulator of a 32-bit RISC workstation that runs the Varnel system")
# Debian wraps a package's description; each line here is one line there.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "risc emulates a small 32-bit RISC workstation: the processor with its"
  "floating-point unit, RAM with a one-bit framebuffer, the boot ROM and the"
  "memory-mapped devices (timer, LEDs, serial line, SD card, PS/2 keyboard,"
  "mouse, clipboard, clock and a file-transfer device), shown in an SDL2"
  "window. The package also holds a runner without a window, the guest"
  "assembler and a disk image builder.")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION otherosfs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)

# The installed tree and the package hold every file above.
find_program(RISC_DESKTOP_VALIDATE desktop-file-validate)
add_test(NAME install_package
  COMMAND ${PROJECT_SOURCE_DIR}/tests/system/install/install_test.sh
    --build ${CMAKE_BINARY_DIR}
    --demo $<IF:$<TARGET_EXISTS:demo-img>,yes,no>
    --desktop-validate "${RISC_DESKTOP_VALIDATE}")
set_tests_properties(install_package PROPERTIES TIMEOUT 300)
