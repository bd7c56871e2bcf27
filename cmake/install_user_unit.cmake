# Install-time part of share/CMakeLists.txt: writes the systemd user unit
# with ExecStart set to the agent under this install's prefix and installs it
# to share/systemd/user (DESTDIR is honoured by file(INSTALL)). Expects
# TARVEL_UNIT_TEMPLATE and TARVEL_UNIT_OUTPUT.
set(agent "${CMAKE_INSTALL_PREFIX}/bin/tarvel-sync-agent")
# systemd's command-line syntax: C-style backslash escapes, "%" starts a
# specifier and "$" a variable; a path with blanks or quotes needs quotes.
string(REPLACE "\\" "\\\\" exec "${agent}")
string(REPLACE "\"" "\\\"" exec "${exec}")
string(REPLACE "%" "%%" exec "${exec}")
string(REPLACE "$" "$$" exec "${exec}")
if(exec MATCHES "[ \t'\"\\\\]")
  set(exec "\"${exec}\"")
endif()
set(TARVEL_AGENT_PATH "${exec}")
configure_file("${TARVEL_UNIT_TEMPLATE}" "${TARVEL_UNIT_OUTPUT}" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/share/systemd/user" TYPE FILE
     FILES "${TARVEL_UNIT_OUTPUT}")
