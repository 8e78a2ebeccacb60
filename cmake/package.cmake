# The Debian package (cpack -G DEB in a product build; scripts/package makes it). Its layout is what
# the update installer and the helper's unit expect:
#   /usr/libexec/kestrelvane/cn.kestrelvane.proxy-helper   the helper
#   /usr/libexec/kestrelvane/sing-box                      sing-box (KV_PACKAGE_SING_BOX; not built here)
#   /usr/share/kestrelvane/proxy-signing-public.pem        the proxy-signing public key (KV_PACKAGE_PROXY_SIGNING_KEY)
#   /usr/libexec/kestrelvane/update-installer              what pkexec runs for the update
#   /usr/share/polkit-1/actions/cn.kestrelvane.access.update.policy
#   /usr/share/polkit-1/actions/cn.kestrelvane.access.admin-sign.policy   the key tool's confirmation
#   /lib/systemd/system/kestrelvane-proxy-helper.service   the helper's launcher as a system service
#   /usr/bin/kestrelvane-access, its desktop entry and its icons in the hicolor theme
#   /usr/bin/kestrelvane-secure-enclave                    the key tool, beside it
#   /usr/share/doc/kestrelvane-access/                     copyright, changelog, README.Debian, examples/helper.json
set(KV_PACKAGE_SING_BOX "" CACHE FILEPATH "sing-box program placed in the package (empty: none)")
set(KV_PACKAGE_PROXY_SIGNING_KEY "" CACHE FILEPATH "Proxy-signing public key (PEM) placed in the package")
set(KV_PACKAGE_MAINTAINER "Kestrelvane <vevavu@kestrelvane.cn>" CACHE STRING "Maintainer field of the package")

set(kv_pkg_dir ${CMAKE_SOURCE_DIR}/client/packaging)
set(kv_deb_dir ${CMAKE_SOURCE_DIR}/packaging)
set(kv_libexec libexec/kestrelvane)
set(kv_doc share/doc/kestrelvane-access)

# Installs a program under another name in ${kv_libexec}, stripped like the programs installed as
# targets (CPACK_STRIP_FILES reaches only those, and they cannot be renamed).
function(kv_install_program_as target name)
  install(PROGRAMS $<TARGET_FILE:${target}> DESTINATION ${kv_libexec} RENAME ${name})
  install(CODE "if(CMAKE_INSTALL_DO_STRIP)
                  execute_process(COMMAND \"${CMAKE_STRIP}\" \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${kv_libexec}/${name}\"
                                  COMMAND_ERROR_IS_FATAL ANY)
                endif()")
endfunction()
if(TARGET kestrelvane-proxy-helper)
  kv_install_program_as(kestrelvane-proxy-helper cn.kestrelvane.proxy-helper)
  # Debian 12 keeps packaged units below /lib (not /usr/lib) until its /usr merge is complete.
  install(FILES ${CMAKE_SOURCE_DIR}/helper/packaging/kestrelvane-proxy-helper.service DESTINATION /lib/systemd/system)
  install(FILES ${CMAKE_SOURCE_DIR}/helper/packaging/helper.json DESTINATION ${kv_doc}/examples)
  install(FILES ${CMAKE_SOURCE_DIR}/helper/packaging/README.Debian DESTINATION ${kv_doc})
endif()
if(TARGET kestrelvane-access)
  install(TARGETS kestrelvane-access RUNTIME DESTINATION bin)
  install(FILES ${kv_pkg_dir}/kestrelvane-access.desktop DESTINATION share/applications)
  # The bundle's sizes; the @2x image is the 128-pixel icon for screens scaled by two.
  foreach(kv_icon 32x32 128x128)
    install(FILES ${KV_ICONS_DIR}/${kv_icon}.png DESTINATION share/icons/hicolor/${kv_icon}/apps
            RENAME kestrelvane-access.png)
  endforeach()
  install(FILES ${KV_ICONS_DIR}/128x128@2x.png DESTINATION share/icons/hicolor/128x128@2/apps
          RENAME kestrelvane-access.png)
  install(FILES ${CMAKE_SOURCE_DIR}/client/icons/kestrelvane-access.svg DESTINATION share/icons/hicolor/scalable/apps)
endif()
if(TARGET kestrelvane-secure-enclave)
  install(TARGETS kestrelvane-secure-enclave RUNTIME DESTINATION bin)
  install(FILES ${CMAKE_SOURCE_DIR}/enclave-tool/packaging/cn.kestrelvane.access.admin-sign.policy
          DESTINATION share/polkit-1/actions)
endif()
if(KV_PACKAGE_SING_BOX)
  install(PROGRAMS ${KV_PACKAGE_SING_BOX} DESTINATION ${kv_libexec} RENAME sing-box)
endif()
if(KV_PACKAGE_PROXY_SIGNING_KEY)
  install(FILES ${KV_PACKAGE_PROXY_SIGNING_KEY} DESTINATION share/kestrelvane RENAME proxy-signing-public.pem)
endif()
if(TARGET kestrelvane-update-installer)
  kv_install_program_as(kestrelvane-update-installer update-installer)
endif()
install(FILES ${kv_pkg_dir}/cn.kestrelvane.access.update.policy DESTINATION share/polkit-1/actions)

# The package's own documents: the copyright notice as it is, the changelog compressed as Debian
# wants it (gzip -9n: no name or time stamp, so the same changelog gives the same bytes).
install(FILES ${kv_deb_dir}/copyright DESTINATION ${kv_doc})
# The changelog is history written by hand; its newest entry must name the version being built.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${kv_deb_dir}/changelog)
file(STRINGS ${kv_deb_dir}/changelog kv_changelog_top LIMIT_COUNT 1)
if(NOT kv_changelog_top MATCHES "^kestrelvane-access \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "the newest entry of ${kv_deb_dir}/changelog does not name version ${PROJECT_VERSION}")
endif()
install(CODE "execute_process(COMMAND gzip -9nc \"${kv_deb_dir}/changelog\"
                              OUTPUT_FILE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${kv_doc}/changelog.gz\"
                              COMMAND_ERROR_IS_FATAL ANY)")
install(FILES ${kv_deb_dir}/lintian-overrides DESTINATION share/lintian/overrides RENAME kestrelvane-access)

file(READ ${kv_deb_dir}/description kv_description)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrelvane-access)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Kestrelvane)
set(CPACK_PACKAGE_CONTACT ${KV_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${KV_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Kestrelvane Git and signed traffic proxy access client")
set(CPACK_PACKAGE_DESCRIPTION ${kv_description})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_STRIP_FILES ON)
# Libraries as dpkg-shlibdeps finds them in the programs, and every program the code runs:
# git and openssl (desktop program), curl (its mutual-TLS calls and the helper's downloads),
# xdg-utils (opening the console and folders), iproute2 (the helper's route checks), polkitd
# (pkcheck: the key tool's confirmation) and pkexec (the update installer). dpkg, which the
# update installer runs, is essential and goes unnamed.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "git, curl, openssl, xdg-utils, iproute2, polkitd, pkexec")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${kv_deb_dir}/postinst ${kv_deb_dir}/prerm ${kv_deb_dir}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
