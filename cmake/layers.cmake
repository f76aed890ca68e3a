# The layers of the code, lowest first ("|" joins libraries of one layer). A library
# may link only libraries of a lower layer; the check runs at configure time so that
# a link that points up, or a cycle, fails the build instead of creeping in.
set(QP_LAYERS
  "qp_raster"
  "qp_io"
  "qp_strip|qp_jpeg|qp_png|qp_resample"
  "qp_tiff"
  "qp_formats"
  "qp_settings"
  "qp_engine"
  "qp_store|qp_cli_options"
  "qp_window")

function(qp_check_layers)
  set(rank 0)
  set(all "")
  foreach(layer IN LISTS QP_LAYERS)
    string(REPLACE "|" ";" libs "${layer}")
    foreach(lib IN LISTS libs)
      set(rank_${lib} ${rank})
      list(APPEND all ${lib})
    endforeach()
    math(EXPR rank "${rank} + 1")
  endforeach()
  foreach(lib IN LISTS all)
    if(NOT TARGET ${lib})
      continue()
    endif()
    get_target_property(deps ${lib} LINK_LIBRARIES)
    if(NOT deps)
      continue()
    endif()
    foreach(dep IN LISTS deps)
      if(DEFINED rank_${dep} AND NOT rank_${dep} LESS rank_${lib})
        message(FATAL_ERROR "Layering: ${lib} links ${dep}, which is not in a lower layer")
      endif()
    endforeach()
  endforeach()
endfunction()

# Include roots. Each library gets a root of its own in the build tree that holds
# only its folder (a link to it) and hands it on to what links the library, so an
# include of a layer a target does not link fails to compile.

# qp_include_root(var name folder [HEADERS h...]): makes the root `name` holding
# `folder` (relative to the source tree), or only the named headers of it, and sets
# var to its path.
function(qp_include_root var name folder)
  cmake_parse_arguments(R "" "" "HEADERS" ${ARGN})
  set(root ${CMAKE_BINARY_DIR}/include/${name})
  file(REMOVE_RECURSE ${root})
  if(R_HEADERS)
    file(MAKE_DIRECTORY ${root}/${folder})
    foreach(h IN LISTS R_HEADERS)
      file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${folder}/${h} ${root}/${folder}/${h} SYMBOLIC)
    endforeach()
  else()
    get_filename_component(parent ${root}/${folder} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${folder} ${root}/${folder} SYMBOLIC)
  endif()
  set(${var} ${root} PARENT_SCOPE)
endfunction()

# qp_layer_includes(target [FROM_SOURCES]): the target's folder becomes reachable to
# it and to whatever links it. FROM_SOURCES: only the headers named like the target's
# sources, for a library that shares its folder with a layer above it.
function(qp_layer_includes target)
  cmake_parse_arguments(L "FROM_SOURCES" "" "" ${ARGN})
  file(RELATIVE_PATH folder ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(headers "")
  if(L_FROM_SOURCES)
    get_target_property(sources ${target} SOURCES)
    foreach(src IN LISTS sources)
      get_filename_component(stem ${src} NAME_WE)
      if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${stem}.h)
        list(APPEND headers ${stem}.h)
      endif()
    endforeach()
  endif()
  qp_include_root(root ${target} ${folder} HEADERS ${headers})
  target_include_directories(${target} PUBLIC ${root})
endfunction()
