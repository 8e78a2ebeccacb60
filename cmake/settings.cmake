# Build-time settings of the system: service hosts, probe addresses, keys.
# Development defaults point only at loopback or at names under .invalid, so no build sends
# traffic off this machine unless it is configured to.

set(KV_ACCESS_PUBLIC_BASE "https://access.kestrelvane.invalid" CACHE STRING "Access service public endpoint")
set(KV_ACCESS_MTLS_BASE "https://device.kestrelvane.invalid" CACHE STRING "Access service mutual-TLS endpoint")
set(KV_DOWNLOAD_BASE "https://download.kestrelvane.invalid" CACHE STRING "Download server")
set(KV_GITLAB_HOST "gitlab.kestrelvane.invalid" CACHE STRING "Office GitLab host")
set(KV_LEGACY_PROXY_IPV4 "198.51.100.200" CACHE STRING "IPv4 address of the earlier Git access client's external proxy (only compared, never contacted)")
set(KV_OFFICE_PROBE_URL "http://127.0.0.1:9/" CACHE STRING "Office network probe address")
set(KV_MANAGEMENT_HOSTS "access.kestrelvane.invalid,device.kestrelvane.invalid,download.kestrelvane.invalid" CACHE STRING "Hosts routed around the proxy (comma separated)")
set(KV_PROBE_HOSTS "probe.kestrelvane.invalid" CACHE STRING "Data-plane probe hosts (comma separated)")
set(KV_IDENTITY_LABEL "kestrel-platform-id1:" CACHE STRING "Identity label sent with join requests (21 characters: lower-case letters, two hyphens, one digit, a final colon)")
set(KV_RELEASE_PUBLIC_KEY "" CACHE STRING "Runtime release signing public key: the Ed25519 key's 32 bytes as 64 lower-case hex digits")
set(KV_PROXY_SIGNING_KEY_ID "0000000000000000" CACHE STRING "Key id (16 hex digits) of the proxy-signing key this build expects, recorded in the build information")
set(KV_UPDATE_PUBLIC_KEY "" CACHE STRING "Application update signing public key")
# Platform labels by which the services pick what to send this client.
string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" kv_machine)
set(KV_OS_NAME "linux" CACHE STRING "Operating-system label of join requests, reports and update checks")
set(KV_RUNTIME_PLATFORM "linux-${kv_machine}" CACHE STRING "Runtime platform label of releases and deployments")
set(KV_UPDATE_TARGET "linux-deb" CACHE STRING "Application update target label")

# The release key built into the helper. A test build without one makes its own key pair once per
# build folder; the private half stays in that folder (tests sign releases with it) and is never
# committed. A product build without a key still builds, and then refuses every release.
set(kv_release_public_key "${KV_RELEASE_PUBLIC_KEY}")
set(KV_RELEASE_PRIVATE_KEY_FILE "")
if(NOT kv_release_public_key STREQUAL "" AND NOT kv_release_public_key MATCHES "^[0-9a-f]+$")
  message(FATAL_ERROR "KV_RELEASE_PUBLIC_KEY must be 64 lower-case hexadecimal digits")
endif()
if(NOT kv_release_public_key STREQUAL "")
  string(LENGTH "${kv_release_public_key}" kv_key_length)
  if(NOT kv_key_length EQUAL 64)
    message(FATAL_ERROR "KV_RELEASE_PUBLIC_KEY must be 64 lower-case hexadecimal digits")
  endif()
elseif(KV_TEST_SEAMS)
  find_program(KV_OPENSSL_PROGRAM openssl REQUIRED)
  set(kv_key_dir ${CMAKE_BINARY_DIR}/test-keys)
  set(KV_RELEASE_PRIVATE_KEY_FILE ${kv_key_dir}/release-private.pem)
  file(MAKE_DIRECTORY ${kv_key_dir})
  if(NOT EXISTS ${KV_RELEASE_PRIVATE_KEY_FILE})
    execute_process(COMMAND ${KV_OPENSSL_PROGRAM} genpkey -algorithm ed25519 -out ${KV_RELEASE_PRIVATE_KEY_FILE}
                    RESULT_VARIABLE kv_status OUTPUT_QUIET ERROR_QUIET)
    if(NOT kv_status EQUAL 0)
      message(FATAL_ERROR "could not make the test release key pair with ${KV_OPENSSL_PROGRAM}")
    endif()
    file(CHMOD ${KV_RELEASE_PRIVATE_KEY_FILE} PERMISSIONS OWNER_READ OWNER_WRITE)
  endif()
  execute_process(COMMAND ${KV_OPENSSL_PROGRAM} pkey -in ${KV_RELEASE_PRIVATE_KEY_FILE} -pubout -outform DER
                          -out ${kv_key_dir}/release-public.der
                  RESULT_VARIABLE kv_status OUTPUT_QUIET ERROR_QUIET)
  if(NOT kv_status EQUAL 0)
    message(FATAL_ERROR "could not read the test release key ${KV_RELEASE_PRIVATE_KEY_FILE}")
  endif()
  # A DER SubjectPublicKeyInfo of Ed25519 is a 12-byte prefix and the 32 key bytes.
  file(READ ${kv_key_dir}/release-public.der kv_public_der HEX)
  string(SUBSTRING "${kv_public_der}" 24 64 kv_release_public_key)
endif()

include(${CMAKE_CURRENT_LIST_DIR}/update_key.cmake)

configure_file(${CMAKE_SOURCE_DIR}/common/settings.hpp.in ${CMAKE_BINARY_DIR}/generated/kv/settings.hpp @ONLY)
