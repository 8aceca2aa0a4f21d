# What `cmake --install` puts on a system (honouring DESTDIR): the SANE
# backend and its configuration (sane/CMakeLists.txt), the quelmorn tool with
# the platform layer it links, the man pages, the shell completion and the udev
# rule that lets the scanner group open the printer node of these devices,
# and the systemd unit of the server (quelmorn serve).
#
# The tool and its libraries live in a folder of their own,
# <libdir>/quelmorn, with <bindir>/quelmorn a link to the program there: the
# platform layer it links is not a public library (no stable ABI is promised
# for it), and modules the tool loads from the folder of its program (where a
# build makes them) sit beside it.
include(GNUInstallDirs)
find_package(PkgConfig QUIET)

set(QM_PRIVATE_LIBDIR ${CMAKE_INSTALL_LIBDIR}/quelmorn)
set(QM_PRIVATE_FULL_LIBDIR ${CMAKE_INSTALL_FULL_LIBDIR}/quelmorn)

if(TARGET quelmorn_tool)
  set_target_properties(quelmorn_tool PROPERTIES INSTALL_RPATH ${QM_PRIVATE_FULL_LIBDIR})
  install(TARGETS quelmorn_tool RUNTIME DESTINATION ${QM_PRIVATE_LIBDIR} COMPONENT tool)
  install(TARGETS quelmorn_platform LIBRARY DESTINATION ${QM_PRIVATE_LIBDIR} COMPONENT tool)
  # The modules the tool loads, where the build still makes them; they find
  # the platform layer in the same folder.
  foreach(module quelmorn_codecs quelmorn_emulated)
    if(TARGET ${module})
      set_target_properties(${module} PROPERTIES INSTALL_RPATH ${QM_PRIVATE_FULL_LIBDIR})
      install(TARGETS ${module} LIBRARY DESTINATION ${QM_PRIVATE_LIBDIR} COMPONENT tool)
    endif()
  endforeach()
  file(RELATIVE_PATH qm_tool_link_target ${CMAKE_INSTALL_FULL_BINDIR} ${QM_PRIVATE_FULL_LIBDIR}/quelmorn)
  install(CODE "
    set(link \"\$ENV{DESTDIR}${CMAKE_INSTALL_FULL_BINDIR}/quelmorn\")
    file(MAKE_DIRECTORY \"\$ENV{DESTDIR}${CMAKE_INSTALL_FULL_BINDIR}\")
    message(STATUS \"Installing: \${link} -> ${qm_tool_link_target}\")
    file(CREATE_LINK \"${qm_tool_link_target}\" \"\${link}\" SYMBOLIC)
  " COMPONENT tool)
  install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/data/bash-completion/quelmorn
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT tool)
endif()

# Man pages: doc/man/NAME.SECTION into man/manSECTION.
file(GLOB qm_man_pages CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/doc/man/*.[1-9])
foreach(page ${qm_man_pages})
  string(REGEX REPLACE ".*\\.([1-9])$" "\\1" section ${page})
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT doc)
endforeach()

# The udev rule: udev's own folder (pkg-config udev), else /lib/udev for the
# /usr prefix, else <prefix>/lib/udev.
if(NOT DEFINED QM_UDEV_RULES_DIR)
  if(PKG_CONFIG_FOUND)
    pkg_get_variable(qm_udevdir udev udevdir)
  endif()
  if(qm_udevdir AND CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(qm_udev_default ${qm_udevdir}/rules.d)
  elseif(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(qm_udev_default /lib/udev/rules.d)
  else()
    set(qm_udev_default ${CMAKE_INSTALL_PREFIX}/lib/udev/rules.d)
  endif()
endif()
set(QM_UDEV_RULES_DIR ${qm_udev_default} CACHE PATH "Where the udev rule is installed")
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/data/udev/60-quelmorn.rules
        DESTINATION ${QM_UDEV_RULES_DIR} COMPONENT sane)

# The server's systemd unit (quelmorn serve): systemd's folder (pkg-config
# systemd), else /lib/systemd/system for the /usr prefix.
if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/serve/quelmorn-serve.service)
  if(NOT DEFINED QM_SYSTEMD_UNIT_DIR)
    if(PKG_CONFIG_FOUND)
      pkg_get_variable(qm_unitdir systemd systemdsystemunitdir)
    endif()
    if(qm_unitdir AND CMAKE_INSTALL_PREFIX STREQUAL "/usr")
      set(qm_unit_default ${qm_unitdir})
    elseif(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
      set(qm_unit_default /lib/systemd/system)
    else()
      set(qm_unit_default ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
    endif()
  endif()
  set(QM_SYSTEMD_UNIT_DIR ${qm_unit_default} CACHE PATH "Where the server's systemd unit is installed")
  install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/serve/quelmorn-serve.service
          DESTINATION ${QM_SYSTEMD_UNIT_DIR} COMPONENT serve)
endif()
