# korvane_flatbuffers(<target> PREFIX <prefix> SCHEMAS a.fbs b.fbs ...)
# Generates C++ headers with flatc at build time into the build folder and
# makes them visible to <target> as "<prefix>/schema/generated/<name>_generated.h".
# Each schema also yields "<prefix>/schema/generated/<name>_bfbs_generated.h", its
# binary (reflection) form, which drives the shared buffer verifier.
# A folder may compile schemas for several targets, and a target may take
# schemas under several prefixes (one call per prefix); the headers of one
# folder share one include root.
function(korvane_flatbuffers target)
  cmake_parse_arguments(ARG "" "PREFIX" "SCHEMAS" ${ARGN})
  set(out_root ${CMAKE_CURRENT_BINARY_DIR}/flatbuffers)
  set(out_dir ${out_root}/${ARG_PREFIX}/schema/generated)
  set(headers)
  foreach(schema ${ARG_SCHEMAS})
    get_filename_component(stem ${schema} NAME_WE)
    get_filename_component(abs ${schema} ABSOLUTE)
    get_filename_component(dir ${abs} DIRECTORY)
    set(header ${out_dir}/${stem}_generated.h)
    set(bfbs_header ${out_dir}/${stem}_bfbs_generated.h)
    add_custom_command(
      OUTPUT ${header} ${bfbs_header}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}
      COMMAND flatbuffers::flatc --cpp --scoped-enums --bfbs-gen-embed
              -I ${dir} -o ${out_dir} ${abs}
      DEPENDS ${abs} flatbuffers::flatc
      COMMENT "flatc ${stem}.fbs"
      VERBATIM)
    list(APPEND headers ${header} ${bfbs_header})
  endforeach()
  string(MAKE_C_IDENTIFIER "${target}_${ARG_PREFIX}_flatbuffers" generate)
  add_custom_target(${generate} DEPENDS ${headers})
  add_dependencies(${target} ${generate})
  get_target_property(kind ${target} TYPE)
  if(kind STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${out_root})
  else()
    target_include_directories(${target} PUBLIC ${out_root})
  endif()
endfunction()

# korvane_schema_folder(<target> PREFIX <prefix>): every schema in
# src/<prefix>/schema/ of the calling folder, compiled for <target> as above,
# so that the headers sit beside their schemas in the include scheme
# (src/mesh_vpn/home_helper/schema/x.fbs ->
# "mesh_vpn/home_helper/schema/generated/x_generated.h").
function(korvane_schema_folder target)
  cmake_parse_arguments(ARG "" "PREFIX" "" ${ARGN})
  file(GLOB schemas CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/${ARG_PREFIX}/schema/*.fbs)
  if(NOT schemas)
    message(FATAL_ERROR "${target}: no schema in src/${ARG_PREFIX}/schema")
  endif()
  korvane_flatbuffers(${target} PREFIX ${ARG_PREFIX} SCHEMAS ${schemas})
endfunction()
