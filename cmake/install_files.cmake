# Runs at install time: the files whose place or text depends on the prefix given then
# (`cmake --install build --prefix P`, or /usr when CPack builds the package), not on the one the
# build was configured with. The caller sets NORVO_SOURCE_DIR, NORVO_BUILD_DIR and NORVO_BINDIR.
set(prefix "${CMAKE_INSTALL_PREFIX}")

# The units start the installed binary by its absolute path.
set(NORVO_INSTALLED_BINARY "${prefix}/${NORVO_BINDIR}/norvo")
set(units)
foreach(unit norvo-dispatcher.service norvo-relay.service)
  configure_file(${NORVO_SOURCE_DIR}/packaging/systemd/${unit}.in
    ${NORVO_BUILD_DIR}/systemd/${unit} @ONLY)
  list(APPEND units ${NORVO_BUILD_DIR}/systemd/${unit})
endforeach()
file(INSTALL DESTINATION "${prefix}/lib/systemd/system" TYPE FILE FILES ${units})

# zsh as Debian ships it searches vendor-completions below /usr and site-functions below
# /usr/local (as zsh built from source does below its own prefix).
if(prefix STREQUAL "/usr")
  set(zsh_dir share/zsh/vendor-completions)
else()
  set(zsh_dir share/zsh/site-functions)
endif()
file(INSTALL DESTINATION "${prefix}/${zsh_dir}" TYPE FILE FILES ${NORVO_BUILD_DIR}/completions/_norvo)
