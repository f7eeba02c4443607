# Run by cmake --install: writes the systemd unit with the paths of this
# install's prefix (not the configure-time one) and installs it.
# Set by the install code before: collector_template, collector_work,
# collector_bindir, collector_docdir, collector_unitdir (each relative to
# the prefix unless absolute).
foreach(var collector_bindir collector_docdir collector_unitdir)
  if(NOT IS_ABSOLUTE "${${var}}")
    set(${var} "${CMAKE_INSTALL_PREFIX}/${${var}}")
  endif()
endforeach()
set(COLLECTOR_BIN_DIR "${collector_bindir}")
set(COLLECTOR_DOC_DIR "${collector_docdir}")
# A directory per destination, so installs into two prefixes at once do not
# write each other's unit.
string(MD5 destination "$ENV{DESTDIR}|${CMAKE_INSTALL_PREFIX}")
set(unit "${collector_work}/${destination}/okx-collector.service")
configure_file("${collector_template}" "${unit}" @ONLY)
file(INSTALL DESTINATION "${collector_unitdir}" TYPE FILE FILES "${unit}"
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
