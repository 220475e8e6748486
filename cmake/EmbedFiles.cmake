# Turns files into a C++ header of byte arrays, at build time:
#   cmake -DOUTPUT=<header> -DNAMESPACE=<ns> -DNAMES=a,b -DFILES=<file a>,<file b> -P EmbedFiles.cmake
# Each file becomes `inline constexpr unsigned char k<name>[]` and
# `k<name>Size`.
set(_text "// Generated from font files at build time; do not edit.\n#pragma once\n\n#include <cstddef>\n\nnamespace ${NAMESPACE} {\n\n")
string(REPLACE "," ";" NAMES "${NAMES}")
string(REPLACE "," ";" FILES "${FILES}")
list(LENGTH NAMES _count)
math(EXPR _last "${_count} - 1")
foreach(_i RANGE ${_last})
  list(GET NAMES ${_i} _name)
  list(GET FILES ${_i} _file)
  file(READ ${_file} _hex HEX)
  string(LENGTH "${_hex}" _digits)
  math(EXPR _size "${_digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
  string(REGEX REPLACE "((0x..,){32})" "\\1\n" _bytes "${_bytes}")
  string(APPEND _text "inline constexpr unsigned char k${_name}[] = {\n${_bytes}\n};\n")
  string(APPEND _text "inline constexpr std::size_t k${_name}Size = ${_size};\n\n")
endforeach()
string(APPEND _text "}  // namespace ${NAMESPACE}\n")
file(WRITE ${OUTPUT}.tmp "${_text}")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
