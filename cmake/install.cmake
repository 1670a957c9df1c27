# `make install`: the programs into bin, and the systemd units of quaystoned — a system service
# under its own account, with the account and its configuration folder declared for
# systemd-sysusers and systemd-tmpfiles, and a user service.
include(GNUInstallDirs)

set(QS_SYSTEMD_SYSTEM_UNIT_DIR "lib/systemd/system" CACHE STRING
    "Where system units are installed (relative: below the install prefix)")
set(QS_SYSTEMD_USER_UNIT_DIR "lib/systemd/user" CACHE STRING
    "Where user units are installed (relative: below the install prefix)")
set(QS_SYSUSERS_DIR "lib/sysusers.d" CACHE STRING "Where sysusers.d files are installed")
set(QS_TMPFILES_DIR "lib/tmpfiles.d" CACHE STRING "Where tmpfiles.d files are installed")

# Every program defined beside this file is installed, those defined after its inclusion too.
function(qs_install_programs)
  get_property(targets DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL qs_install_programs)

# The units name the installed program, so they are written at install time, when the prefix
# (which `cmake --install --prefix` may change) is known.
function(qs_install_unit template destination)
  set(source ${CMAKE_SOURCE_DIR}/packaging/systemd/${template})
  install(CODE "
    set(QS_INSTALL_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
    if(NOT IS_ABSOLUTE \"\${QS_INSTALL_BINDIR}\")
      set(QS_INSTALL_BINDIR \"\${CMAKE_INSTALL_PREFIX}/\${QS_INSTALL_BINDIR}\")
    endif()
    set(dir \"${destination}\")
    if(NOT IS_ABSOLUTE \"\${dir}\")
      set(dir \"\${CMAKE_INSTALL_PREFIX}/\${dir}\")
    endif()
    file(READ \"${source}\" text)
    string(CONFIGURE \"\${text}\" text @ONLY)
    set(unit \"\$ENV{DESTDIR}\${dir}/quaystoned.service\")
    message(STATUS \"Installing: \${unit}\")
    file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${dir}\")
    file(WRITE \"\${unit}\" \"\${text}\")
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${dir}/quaystoned.service\")
  ")
endfunction()

qs_install_unit(quaystoned.service.in ${QS_SYSTEMD_SYSTEM_UNIT_DIR})
qs_install_unit(quaystoned-user.service.in ${QS_SYSTEMD_USER_UNIT_DIR})
set(units ${CMAKE_SOURCE_DIR}/packaging/systemd)
install(FILES ${units}/quaystone.sysusers DESTINATION ${QS_SYSUSERS_DIR} RENAME quaystone.conf)
install(FILES ${units}/quaystone.tmpfiles DESTINATION ${QS_TMPFILES_DIR} RENAME quaystone.conf)
