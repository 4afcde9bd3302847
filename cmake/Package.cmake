# The Windows release: pelmo.exe, the README and the licences of what the .exe holds besides our
# code (the MinGW-w64 runtime: GCC's libstdc++ and libgcc, winpthreads), as one ZIP and as an
# installer made by NSIS (makensis, which Debian's nsis package has).
set(PELMO_LICENSES ${CMAKE_BINARY_DIR}/licenses)
file(MAKE_DIRECTORY ${PELMO_LICENSES})
# Debian's copies of the texts: GCC's runtime exception beside the GPL it amends, and the
# MinGW-w64 runtime's own (its C runtime start-up and winpthreads).
set(PELMO_LICENSE_SOURCES
  "gcc-runtime.txt=/usr/share/doc/gcc-mingw-w64-base/copyright"
  "mingw-w64-runtime.txt=/usr/share/doc/mingw-w64-x86-64-dev/copyright")
foreach(entry ${PELMO_LICENSE_SOURCES})
  string(REPLACE "=" ";" pair ${entry})
  list(GET pair 0 name)
  list(GET pair 1 source)
  if(EXISTS ${source})
    configure_file(${source} ${PELMO_LICENSES}/${name} COPYONLY)
  else()
    message(WARNING "${source} is missing: the package will lack ${name}")
  endif()
endforeach()
install(DIRECTORY ${PELMO_LICENSES}/ DESTINATION licenses)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION .)

set(CPACK_GENERATOR ZIP NSIS)
set(CPACK_PACKAGE_NAME Pelmo)
set(CPACK_PACKAGE_VENDOR Pelmo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME Pelmo-${PROJECT_VERSION}-windows-x86_64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)

# The installer: a 64-bit installer for a 64-bit program, into Program Files (its 64-bit one)
# with a Start menu entry, the icon, and an uninstaller that Windows' list of programs knows.
set(CPACK_PACKAGE_INSTALL_DIRECTORY Pelmo)
set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY Pelmo)
set(CPACK_NSIS_DEFINES "  Target amd64-unicode")
set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
set(CPACK_NSIS_PACKAGE_NAME "Pelmo")
set(CPACK_NSIS_DISPLAY_NAME "Pelmo ${PROJECT_VERSION}")
set(CPACK_NSIS_MUI_ICON ${PELMO_WINDOWS_ICON})
set(CPACK_NSIS_MUI_UNIICON ${PELMO_WINDOWS_ICON})
set(CPACK_NSIS_INSTALLED_ICON_NAME pelmo.exe)
set(CPACK_PACKAGE_EXECUTABLES pelmo Pelmo)
set(CPACK_NSIS_EXECUTABLES_DIRECTORY .)
set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)
# The installer registers the folder it installed in as Software\Pelmo\Pelmo's value (of the
# vendor and the registry key above), by which the program knows to keep its settings in
# %APPDATA%\Pelmo (platform::InstalledProgram); the uninstaller removes that key, and here also
# the vendor's key left empty (these commands run after it). The settings stay.
set(CPACK_NSIS_DELETE_ICONS_EXTRA "DeleteRegKey /ifempty SHCTX 'Software\\Pelmo'")
include(CPack)
