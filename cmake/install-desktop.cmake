# Run by `cmake --install`: writes the desktop entry from its template, with
# a demo action when the demo image is installed.
if(IS_ABSOLUTE "${RISC_DATADIR}")
  set(datadir "${RISC_DATADIR}")
else()
  set(datadir "${CMAKE_INSTALL_PREFIX}/${RISC_DATADIR}")
endif()

set(RISC_DESKTOP_ACTIONS "")
if(RISC_WITH_DEMO)
  # risc --demo finds the installed image from its own place and boots the user's copy of it.
  set(RISC_DESKTOP_ACTIONS "Actions=demo;\n\n[Desktop Action demo]\nName=Start the Demo Guest\nExec=risc --demo")
endif()

file(READ "${RISC_DESKTOP_TEMPLATE}" template)
string(CONFIGURE "${template}" entry @ONLY)
set(out "$ENV{DESTDIR}${datadir}/applications/risc.desktop")
message(STATUS "Installing: ${out}")
file(WRITE "${out}" "${entry}")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${out}")
