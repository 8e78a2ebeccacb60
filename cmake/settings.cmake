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
set(KV_RELEASE_PUBLIC_KEY "" CACHE STRING "Runtime release signing public key (PEM body, Base64)")
set(KV_PROXY_SIGNING_KEY_ID "0000000000000000" CACHE STRING "Key id (16 hex digits) of the proxy-signing key this build expects, recorded in the build information")
set(KV_UPDATE_PUBLIC_KEY "" CACHE STRING "Application update signing public key")

# Platform labels: every label by which a service picks what to send this client names this platform.
string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" kv_arch)
set(KV_RUNTIME_PLATFORM "linux-${kv_arch}" CACHE STRING "Platform of runtime releases and deployments")
set(KV_OS_NAME "linux" CACHE STRING "Operating-system name sent to the services")
set(KV_UPDATE_TARGET "linux-deb" CACHE STRING "Application update target")

configure_file(${CMAKE_SOURCE_DIR}/common/settings.hpp.in ${CMAKE_BINARY_DIR}/generated/kv/settings.hpp @ONLY)
