# Install step: the systemd unit of deploy/quorvel.service, with ExecStart
# pointing at the program where this install puts it (/usr/local/bin for a
# plain install, /usr/bin in the Debian package).
# Set by the caller: quorvel_unit_source, quorvel_unit_work, quorvel_bindir.
file(READ "${quorvel_unit_source}" unit)
set(documented_path "/usr/local/bin/quorvel")
string(FIND "${unit}" "ExecStart=${documented_path} " at)
if(at EQUAL -1)
  message(FATAL_ERROR "${quorvel_unit_source}: no ExecStart=${documented_path}")
endif()
string(REPLACE "ExecStart=${documented_path} " "ExecStart=${CMAKE_INSTALL_PREFIX}/${quorvel_bindir}/quorvel "
       unit "${unit}")
file(WRITE "${quorvel_unit_work}/quorvel.service" "${unit}")
file(INSTALL "${quorvel_unit_work}/quorvel.service"
     DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system"
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
