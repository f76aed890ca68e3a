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
