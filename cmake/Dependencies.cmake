# Every dependency comes from Debian 12 packages (scripts/setup.sh installs
# them). Each is exposed as an imported target named korvane::<name> or the
# package's own target.

# A dependency that is missing stops the configure step with one message
# naming the Debian packages that provide it, never a later compile or link
# failure.
function(_korvane_missing what packages)
  list(JOIN packages " " names)
  message(FATAL_ERROR "${what} not found: install the Debian package(s) ${names} "
                      "(bash scripts/setup.sh installs every dependency)")
endfunction()

# korvane_require_package(<find_package name> PACKAGES <debian package>...
#                         [ARGS <find_package arguments>...])
macro(korvane_require_package name)
  cmake_parse_arguments(_req "" "" "PACKAGES;ARGS" ${ARGN})
  find_package(${name} ${_req_ARGS} QUIET)
  if(NOT ${name}_FOUND)
    _korvane_missing("${name}" "${_req_PACKAGES}")
  endif()
endmacro()

# korvane_require_modules(<prefix> PACKAGES <debian package>... MODULES
# <pkg-config module>...): the modules as the target PkgConfig::<prefix>.
macro(korvane_require_modules prefix)
  cmake_parse_arguments(_req "" "" "PACKAGES;MODULES" ${ARGN})
  pkg_check_modules(${prefix} QUIET IMPORTED_TARGET ${_req_MODULES})
  if(NOT ${prefix}_FOUND)
    list(JOIN _req_MODULES " " _req_names)
    _korvane_missing("pkg-config module(s) ${_req_names}" "${_req_PACKAGES}")
  endif()
endmacro()

# korvane_require_program(<variable> <program> PACKAGES <debian package>...)
macro(korvane_require_program variable program)
  cmake_parse_arguments(_req "" "" "PACKAGES" ${ARGN})
  find_program(${variable} ${program})
  if(NOT ${variable})
    _korvane_missing("the program ${program}" "${_req_PACKAGES}")
  endif()
endmacro()

find_package(PkgConfig QUIET)
if(NOT PKG_CONFIG_FOUND)
  _korvane_missing("pkg-config" "pkg-config")
endif()
find_package(Threads REQUIRED)
korvane_require_package(OpenSSL PACKAGES libssl-dev ARGS 3 COMPONENTS Crypto SSL)
korvane_require_package(fmt PACKAGES libfmt-dev)
korvane_require_package(spdlog PACKAGES libspdlog-dev)
korvane_require_package(tomlplusplus PACKAGES libtomlplusplus-dev)
korvane_require_package(nlohmann_json PACKAGES nlohmann-json3-dev)
korvane_require_package(CLI11 PACKAGES libcli11-dev)
korvane_require_package(FlatBuffers PACKAGES libflatbuffers-dev)
korvane_require_package(ICU PACKAGES libicu-dev ARGS COMPONENTS uc i18n data)
korvane_require_package(ZLIB PACKAGES zlib1g-dev)
# The tunnel benchmark reuses the rig tests' helpers, which report through
# GoogleTest, so the benchmark builds find it too.
if(KORVANE_BUILD_TESTS OR KORVANE_BUILD_BENCH)
  korvane_require_package(GTest PACKAGES libgtest-dev libgmock-dev)
endif()
if(KORVANE_BUILD_BENCH)
  korvane_require_package(benchmark PACKAGES libbenchmark-dev)
endif()

# flatc compiles the schemas at build time. Debian's FlatBuffers package
# names it as flatbuffers::flatc when flatbuffers-compiler-dev is present.
if(NOT TARGET flatbuffers::flatc)
  korvane_require_program(KORVANE_FLATC flatc PACKAGES flatbuffers-compiler flatbuffers-compiler-dev)
  add_executable(flatbuffers::flatc IMPORTED GLOBAL)
  set_target_properties(flatbuffers::flatc PROPERTIES IMPORTED_LOCATION "${KORVANE_FLATC}")
endif()

korvane_require_modules(GNUTLS PACKAGES libgnutls28-dev MODULES gnutls>=3.7)
korvane_require_modules(NETTLE PACKAGES nettle-dev MODULES nettle)
korvane_require_modules(ARGON2 PACKAGES libargon2-dev MODULES libargon2)
korvane_require_modules(SODIUM PACKAGES libsodium-dev MODULES libsodium)
korvane_require_modules(CURL PACKAGES libcurl4-openssl-dev MODULES libcurl)
korvane_require_modules(MNL PACKAGES libmnl-dev MODULES libmnl)
korvane_require_modules(NFTNL PACKAGES libnftnl-dev MODULES libnftnl)
korvane_require_modules(SYSTEMD PACKAGES libsystemd-dev MODULES libsystemd)
# The window of korvane-host: SDL2 (X11 and Wayland at run time), OpenGL 3
# and Dear ImGui. Debian's libimgui-dev ships the library compiled and the
# SDL2 and OpenGL 3 backends as sources, built here into korvane::imgui_backends
# without the project's warnings (they are not our code).
korvane_require_modules(SDL2 PACKAGES libsdl2-dev MODULES sdl2)
korvane_require_modules(IMGUI PACKAGES libimgui-dev MODULES imgui)
korvane_require_package(OpenGL PACKAGES libgl-dev libegl-dev)
# The add-home dialog's QR input: the camera through Video4Linux (libv4l2),
# QR codes read by zbar, and dropped pictures decoded by libpng and
# libjpeg-turbo.
korvane_require_modules(V4L2 PACKAGES libv4l-dev MODULES libv4l2)
korvane_require_modules(ZBAR PACKAGES libzbar-dev MODULES zbar)
korvane_require_modules(PNG PACKAGES libpng-dev MODULES libpng)
korvane_require_modules(JPEG PACKAGES libjpeg-dev MODULES libjpeg)
set(KORVANE_IMGUI_BACKENDS /usr/share/doc/libimgui-dev/examples/backends)
foreach(_backend imgui_impl_sdl.cpp imgui_impl_opengl3.cpp)
  if(NOT EXISTS ${KORVANE_IMGUI_BACKENDS}/${_backend})
    _korvane_missing("the Dear ImGui backend source ${_backend}" "libimgui-dev")
  endif()
endforeach()
add_library(korvane_imgui_backends STATIC ${KORVANE_IMGUI_BACKENDS}/imgui_impl_sdl.cpp
                                          ${KORVANE_IMGUI_BACKENDS}/imgui_impl_opengl3.cpp)
target_include_directories(korvane_imgui_backends SYSTEM PUBLIC /usr/include/imgui/backends)
# The OpenGL loader Debian ships indexes its 53-entry pointer array with 54
# names; the last one lands inside the same union (whose other member has 54
# pointers), so only the sanitizer's index check objects.
target_compile_options(korvane_imgui_backends PRIVATE -fno-sanitize=bounds)
target_link_libraries(korvane_imgui_backends PUBLIC PkgConfig::IMGUI PkgConfig::SDL2 OpenGL::GL ${CMAKE_DL_LIBS})
add_library(korvane::imgui_backends ALIAS korvane_imgui_backends)

if(KORVANE_BUILD_TESTS OR KORVANE_BUILD_BENCH)
  # The test relay and client in testbed/, which the tests and the
  # benchmarks use as independent QUIC peers.
  korvane_require_modules(NGTCP2 PACKAGES libngtcp2-dev libngtcp2-crypto-gnutls-dev
                          MODULES libngtcp2 libngtcp2_crypto_gnutls)
  # The QR input tests and benchmark draw their codes with qrencode.
  korvane_require_program(KORVANE_QRENCODE qrencode PACKAGES qrencode)
endif()
if(KORVANE_BUILD_TESTS)
  # Programs the tests run as independent peers.
  korvane_require_program(KORVANE_OPENSSL openssl PACKAGES openssl)
  korvane_require_program(KORVANE_B3SUM b3sum PACKAGES b3sum)
  korvane_require_program(KORVANE_FLATC_TOOL flatc PACKAGES flatbuffers-compiler)
  # The kernel-peer tests of the TCP/IP stack ping through TUN.
  korvane_require_program(KORVANE_PING ping PACKAGES iputils-ping)
  # Capture files the TCP/IP tests hand to tshark.
  korvane_require_modules(PCAP PACKAGES libpcap-dev MODULES libpcap)
endif()

# Standalone Asio is header-only. Its choice of aligned allocator depends on
# whether a standard header came before it, which differs between files and
# pairs aligned_alloc with operator delete; one fixed choice avoids that.
# Each thread keeps 64 freed blocks per kind (coroutine frames, handlers,
# operations) rather than asio's 2, so a select and its branches reuse
# blocks instead of allocating, and so do the dozen nested coroutines a
# session packet's send passes through when its task moves between workers
# and frees on one thread the frames it took on another (with 16, a 64 KiB
# packet still allocated some 20 frames more). At most 64 blocks of up to
# 1,020 bytes per kind and thread. Every user must see the same value: it
# changes asio's per-thread layout, hence only through this target.
add_library(korvane_asio INTERFACE)
target_compile_definitions(korvane_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED ASIO_DISABLE_STD_ALIGNED_ALLOC
                                                 ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=64)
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
# scripts/setup.sh into build/deps of the source tree (or the folder named by
# the environment variable KORVANE_DEPS_CACHE for both).
if(DEFINED ENV{KORVANE_DEPS_CACHE})
  set(_deps_cache_default "$ENV{KORVANE_DEPS_CACHE}")
else()
  set(_deps_cache_default "${CMAKE_SOURCE_DIR}/build/deps")
endif()
set(KORVANE_DEPS_CACHE "${_deps_cache_default}" CACHE PATH "Unpacked dependency sources")
set(BLAKE3_DIR "${KORVANE_DEPS_CACHE}/blake3/c")
if(NOT EXISTS "${BLAKE3_DIR}/blake3.h")
  message(FATAL_ERROR "BLAKE3 sources not found in ${BLAKE3_DIR}: run "
                      "KORVANE_DEPS_CACHE=${KORVANE_DEPS_CACHE} bash scripts/setup.sh")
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
