# The Debian package that the signed application update installs (cpack -G DEB in a product build).
# Its layout is what the installer script expects:
#   /usr/libexec/kestrelvane/cn.kestrelvane.proxy-helper   the helper
#   /usr/libexec/kestrelvane/sing-box                      sing-box (KV_PACKAGE_SING_BOX; not built here)
#   /usr/share/kestrelvane/proxy-signing-public.pem        the proxy-signing public key (KV_PACKAGE_PROXY_SIGNING_KEY)
#   /usr/libexec/kestrelvane/update-installer              what pkexec runs for the update
#   /usr/share/polkit-1/actions/cn.kestrelvane.access.update.policy
#   /usr/bin/kestrelvane-access and its desktop entry      once the desktop program is built
#   /usr/bin/kestrelvane-secure-enclave                    the key tool, beside it
set(KV_PACKAGE_SING_BOX "" CACHE FILEPATH "sing-box program placed in the package (empty: none)")
set(KV_PACKAGE_PROXY_SIGNING_KEY "" CACHE FILEPATH "Proxy-signing public key (PEM) placed in the package")

set(kv_pkg_dir ${CMAKE_SOURCE_DIR}/client/packaging)
set(kv_libexec libexec/kestrelvane)
if(TARGET kestrelvane-proxy-helper)
  install(PROGRAMS $<TARGET_FILE:kestrelvane-proxy-helper> DESTINATION ${kv_libexec} RENAME cn.kestrelvane.proxy-helper)
endif()
if(TARGET kestrelvane-access)
  install(TARGETS kestrelvane-access RUNTIME DESTINATION bin)
  install(FILES ${kv_pkg_dir}/kestrelvane-access.desktop DESTINATION share/applications)
endif()
if(TARGET kestrelvane-secure-enclave)
  install(TARGETS kestrelvane-secure-enclave RUNTIME DESTINATION bin)
endif()
if(KV_PACKAGE_SING_BOX)
  install(PROGRAMS ${KV_PACKAGE_SING_BOX} DESTINATION ${kv_libexec} RENAME sing-box)
endif()
if(KV_PACKAGE_PROXY_SIGNING_KEY)
  install(FILES ${KV_PACKAGE_PROXY_SIGNING_KEY} DESTINATION share/kestrelvane RENAME proxy-signing-public.pem)
endif()
if(TARGET kestrelvane-update-installer)
  install(PROGRAMS $<TARGET_FILE:kestrelvane-update-installer> DESTINATION ${kv_libexec} RENAME update-installer)
endif()
install(FILES ${kv_pkg_dir}/cn.kestrelvane.access.update.policy DESTINATION share/polkit-1/actions)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrelvane-access)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Kestrelvane)
set(CPACK_PACKAGE_CONTACT Kestrelvane)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Kestrelvane Git and signed traffic proxy access client")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "pkexec, dpkg, coreutils, gawk | mawk, libssl3, libcurl4")
if(TARGET kestrelvane-access)
  # The desktop program's window and page.
  string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", libgtk-3-0, libwebkit2gtk-4.1-0, libbrotli1")
endif()
set(CPACK_DEBIAN_PACKAGE_SECTION net)
include(CPack)
