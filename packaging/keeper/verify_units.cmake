# Installs the keeper package's files into a folder of its own and has systemd check its units
# there as it would load them (-DBUILD_DIR, -DSYSTEMD_ANALYZE, -DUNITS, -DSYSUSERS).
set(_root ${BUILD_DIR}/keeper-units-root)
file(REMOVE_RECURSE ${_root})
execute_process(
  COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --component keeper --prefix ${_root}/usr
  RESULT_VARIABLE _rc OUTPUT_QUIET)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "installing the keeper package's files failed")
endif()
# Beside them, what the units need from the system: its own units (the targets they are ordered
# by) and Debian's etcd and etcdctl (linked, not copied, where the file system allows).
file(COPY /usr/lib/systemd/system/ DESTINATION ${_root}/usr/lib/systemd/system)
file(MAKE_DIRECTORY ${_root}/usr/bin)
foreach(_program /usr/bin/etcd /usr/bin/etcdctl)
  if(NOT EXISTS ${_program})
    message(FATAL_ERROR "${_program} is missing (Debian's etcd-server and etcd-client)")
  endif()
  get_filename_component(_name ${_program} NAME)
  file(CREATE_LINK ${_program} ${_root}/usr/bin/${_name} COPY_ON_ERROR)
endforeach()
set(_paths)
foreach(_unit IN LISTS UNITS)
  list(APPEND _paths ${_root}/usr/lib/systemd/system/${_unit})
endforeach()
execute_process(
  COMMAND ${SYSTEMD_ANALYZE} verify --man=no --root=${_root} ${_paths}
  RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
message("${_out}")
if(NOT _rc EQUAL 0 OR _out MATCHES "[^\n]")
  message(FATAL_ERROR "systemd-analyze verify found problems in the units")
endif()

# And the services stay locked down: systemd's own exposure score (0 to 10) at most 2.5.
foreach(_unit IN LISTS UNITS)
  if(NOT _unit MATCHES "\\.service$")
    continue()
  endif()
  execute_process(
    COMMAND ${SYSTEMD_ANALYZE} security --offline=yes --root=${_root} --threshold=25 ${_unit}
    RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
  string(REGEX MATCH "Overall exposure level[^\n]*" _level "${_out}")
  message("${_level}")
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "${_unit} is exposed more than it needs to be:\n${_out}")
  endif()
endforeach()
