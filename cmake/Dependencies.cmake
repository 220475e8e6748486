# Every dependency comes from Debian 12 packages (scripts/setup.sh installs
# them). Each is exposed as an imported target named korvane::<name> or the
# package's own target.

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(tomlplusplus REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(CLI11 REQUIRED)
find_package(FlatBuffers REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n data)
if(KORVANE_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(KORVANE_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET gnutls>=3.7)
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(MNL REQUIRED IMPORTED_TARGET libmnl)
pkg_check_modules(NFTNL REQUIRED IMPORTED_TARGET libnftnl)
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
pkg_check_modules(NGTCP2 IMPORTED_TARGET libngtcp2 libngtcp2_crypto_gnutls)
if(KORVANE_BUILD_TESTS)
  # Capture files the TCP/IP tests hand to tshark.
  pkg_check_modules(PCAP REQUIRED IMPORTED_TARGET libpcap)
endif()

# Standalone Asio is header-only. Its choice of aligned allocator depends on
# whether a standard header came before it, which differs between files and
# pairs aligned_alloc with operator delete; one fixed choice avoids that.
add_library(korvane_asio INTERFACE)
target_compile_definitions(korvane_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED ASIO_DISABLE_STD_ALIGNED_ALLOC)
target_link_libraries(korvane_asio INTERFACE Threads::Threads)
add_library(korvane::asio ALIAS korvane_asio)

# toml++ with the TOML 1.1 forms switched on; everything that includes it
# must agree on these settings. Used header-only: Debian's compiled toml++ is
# built with exceptions on, so it lacks the exception-free entry points.
add_library(korvane_toml INTERFACE)
target_include_directories(korvane_toml SYSTEM INTERFACE
  $<TARGET_PROPERTY:tomlplusplus::tomlplusplus,INTERFACE_INCLUDE_DIRECTORIES>)
target_compile_definitions(korvane_toml INTERFACE
  TOML_HEADER_ONLY=1 TOML_ENABLE_UNRELEASED_FEATURES=1 TOML_EXCEPTIONS=0)
add_library(korvane::toml ALIAS korvane_toml)

# BLAKE3: the official C sources, unpacked from Debian's librust-blake3-dev by
# scripts/setup.sh into a cache folder outside the tree.
if(DEFINED ENV{KORVANE_DEPS_CACHE})
  set(_deps_cache_default "$ENV{KORVANE_DEPS_CACHE}")
else()
  set(_deps_cache_default "$ENV{HOME}/.cache/korvane-deps")
endif()
set(KORVANE_DEPS_CACHE "${_deps_cache_default}" CACHE PATH "Unpacked dependency sources")
set(BLAKE3_DIR "${KORVANE_DEPS_CACHE}/blake3/c")
if(NOT EXISTS "${BLAKE3_DIR}/blake3.h")
  message(FATAL_ERROR "BLAKE3 sources not found in ${BLAKE3_DIR}; run scripts/setup.sh")
endif()
add_library(korvane_blake3 STATIC
  ${BLAKE3_DIR}/blake3.c
  ${BLAKE3_DIR}/blake3_dispatch.c
  ${BLAKE3_DIR}/blake3_portable.c
  ${BLAKE3_DIR}/blake3_sse2_x86-64_unix.S
  ${BLAKE3_DIR}/blake3_sse41_x86-64_unix.S
  ${BLAKE3_DIR}/blake3_avx2_x86-64_unix.S
  ${BLAKE3_DIR}/blake3_avx512_x86-64_unix.S)
target_include_directories(korvane_blake3 SYSTEM PUBLIC ${BLAKE3_DIR})
set_target_properties(korvane_blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON)
add_library(korvane::blake3 ALIAS korvane_blake3)
