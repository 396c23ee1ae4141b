# Launching applications as units of the service manager (unit_launch.h):
# the request and its checks, the launcher's side (in every trvk) and the
# service's side; trvk-launch, the program trvk-launch@.service runs, is built
# where libsystemd's sd-bus is (libsystemd-dev) and links it as a shared
# library: trvk itself stays static and links none of it.
trvk_library(trvk_pf_unit
  SOURCES unit_launch.cpp unit_launch_linux.cpp unit_launch_service_linux.cpp
  LIBS trvk_pf_files
  TESTS unit_launch_test.cpp)
target_link_libraries(trvk_pf_launch PUBLIC trvk_pf_unit)

find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(TRVK_SYSTEMD QUIET IMPORTED_TARGET libsystemd)
endif()
if(TRVK_SYSTEMD_FOUND)
  add_executable(trvk-launch unit_launch_bus_linux.cpp)
  target_link_libraries(trvk-launch PRIVATE trvk_pf_unit PkgConfig::TRVK_SYSTEMD)
  target_link_options(trvk-launch PRIVATE -Wl,--gc-sections)
  install(TARGETS trvk-launch RUNTIME DESTINATION lib/trvk COMPONENT trvk)
  # trvk-launch is the package's one dynamically linked program: the Debian
  # package's Depends take its libraries (libc6, libsystemd0, libstdc++6)
  # from dpkg-shlibdeps. Set for the whole build, where packaging/ reads it.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON PARENT_SCOPE)
elseif(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  message(FATAL_ERROR "the package needs trvk-launch: install libsystemd-dev")
endif()

# Its units, and the slice the applications run in, go where the FastCGI
# responder's go, naming trvk-launch where this install puts it.
foreach(unit trvk-launch.socket trvk-launch@.service trvk-apps.slice)
  set(source ${CMAKE_SOURCE_DIR}/deploy/systemd/${unit})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
  file(READ ${source} text)
  string(REPLACE "/usr/local/lib/trvk" "${CMAKE_INSTALL_PREFIX}/lib/trvk" text "${text}")
  file(WRITE ${CMAKE_BINARY_DIR}/unit-launch/${unit} "${text}")
  install(FILES ${CMAKE_BINARY_DIR}/unit-launch/${unit}
          DESTINATION ${CMAKE_INSTALL_PREFIX}/lib/systemd/system COMPONENT system)
endforeach()
