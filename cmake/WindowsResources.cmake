# What the .exe holds besides its code: the icon (the start-up picture's floppy disk, made by
# pelmo_mkicon as on Linux), which the window, the Explorer and the Start menu show, the
# manifest and the version.
set(PELMO_WINDOWS_GEN ${PELMO_GEN_DIR}/windows)
file(MAKE_DIRECTORY ${PELMO_WINDOWS_GEN})
set(PELMO_WINDOWS_ICON ${PELMO_WINDOWS_GEN}/pelmo.ico)
add_custom_command(OUTPUT ${PELMO_WINDOWS_ICON}
  COMMAND pelmo_mkicon ${PELMO_GEN_DIR}/resources/splash2.bin 16,24,32,48,64,256
    ${PELMO_WINDOWS_ICON}
  DEPENDS pelmo_mkicon ${PELMO_GEN_DIR}/resources/splash2.bin VERBATIM)
configure_file(${CMAKE_SOURCE_DIR}/packaging/windows/pelmo.rc.in ${PELMO_WINDOWS_GEN}/pelmo.rc @ONLY)
set(PELMO_WINDOWS_RC ${PELMO_WINDOWS_GEN}/pelmo.rc)
set_source_files_properties(${PELMO_WINDOWS_RC} PROPERTIES OBJECT_DEPENDS
  "${PELMO_WINDOWS_ICON};${CMAKE_SOURCE_DIR}/packaging/windows/pelmo.manifest")
