# The Windows release: one ZIP with pelmo.exe, the README and the licences of what the .exe holds
# besides our code (the MinGW-w64 runtime: GCC's libstdc++ and libgcc, winpthreads).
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

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME Pelmo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME Pelmo-${PROJECT_VERSION}-windows-x86_64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
include(CPack)
