# Checks the built korvane-vpn-helper. It runs with network administration
# rights, so it carries none of the relay network side: it needs no libcurl,
# GnuTLS or Argon2 (which only the QUIC, relay and relay client libraries and
# mesh_vpn bring), and holds no korvane::quic, korvane::relay,
# korvane::corvat or korvane::tcpip code, nor korvane::mesh_vpn code from
# outside the helper library's modules.
#
#   cmake -DPROGRAM=<korvane-vpn-helper> -DMODULES=<module;...> -P link_check.cmake

cmake_minimum_required(VERSION 3.25)

if(NOT EXISTS "${PROGRAM}")
  message(FATAL_ERROR "no program at '${PROGRAM}'")
endif()

set(problems)

execute_process(COMMAND ldd "${PROGRAM}" OUTPUT_VARIABLE libraries ERROR_VARIABLE ldd_error
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "ldd ${PROGRAM} failed: ${ldd_error}")
endif()
foreach(library curl gnutls argon2)
  if(libraries MATCHES "(^|[\t /])(lib${library}[-.][^ \t\n]*)")
    list(APPEND problems "needs ${CMAKE_MATCH_2}")
  endif()
endforeach()

execute_process(COMMAND nm -C "${PROGRAM}" OUTPUT_VARIABLE symbols ERROR_VARIABLE nm_error
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "nm ${PROGRAM} failed: ${nm_error}")
endif()
# Every mention of a korvane namespace, also inside another symbol's
# parameters; one line per foreign namespace, with a symbol as an example.
string(REGEX MATCHALL "korvane::[A-Za-z0-9_]+::[A-Za-z0-9_]*" mentions "${symbols}")
list(REMOVE_DUPLICATES mentions)
set(reported)
foreach(mention ${mentions})
  string(REGEX MATCH "^korvane::([A-Za-z0-9_]+)::([A-Za-z0-9_]*)$" parts "${mention}")
  set(library ${CMAKE_MATCH_1})
  set(module ${CMAKE_MATCH_2})
  if(library MATCHES "^(quic|relay|corvat|tcpip)$")
    set(owner "korvane::${library}")
  elseif(library STREQUAL "mesh_vpn" AND NOT module IN_LIST MODULES)
    set(owner "korvane::mesh_vpn::${module}")
  else()
    continue()
  endif()
  if(NOT owner IN_LIST reported)
    list(APPEND reported ${owner})
    string(REGEX MATCH "[^\n]*${owner}::[^\n]*" line "${symbols}")
    string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] " "" example "${line}")
    list(APPEND problems "holds ${owner} code, such as ${example}")
  endif()
endforeach()

if(problems)
  list(JOIN problems "\n  " text)
  message(FATAL_ERROR "${PROGRAM}:\n  ${text}")
endif()
message(STATUS "${PROGRAM} links only the helper library, the platform layer and system libraries")
