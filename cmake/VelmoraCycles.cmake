# velmora_check_module_cycles()
# Fails configure when our libraries link each other in a circle. CMake links
# such a circle without complaint (static libraries are simply repeated on the
# link line), so a cycle would otherwise grow unnoticed. Call it once, after
# every module is declared: it reads the link lists as they finally stand.

# Depth-first walk; state per library in global properties:
# unset = not seen, 1 = on the current path, 2 = done.
function(_velmora_visit lib path)
  get_property(state GLOBAL PROPERTY _VELMORA_VISIT_${lib})
  if(state STREQUAL "2")
    return()
  endif()
  if(state STREQUAL "1")
    list(FIND path ${lib} at)
    list(SUBLIST path ${at} -1 circle)
    list(APPEND circle ${lib})
    list(JOIN circle " -> " text)
    message(FATAL_ERROR "Module cycle between our libraries: ${text}")
  endif()
  set_property(GLOBAL PROPERTY _VELMORA_VISIT_${lib} 1)
  list(APPEND path ${lib})
  get_property(ours GLOBAL PROPERTY VELMORA_LIBRARIES)
  get_target_property(deps ${lib} LINK_LIBRARIES)
  get_target_property(iface ${lib} INTERFACE_LINK_LIBRARIES)
  foreach(dep IN LISTS deps iface)
    if(dep IN_LIST ours)
      _velmora_visit(${dep} "${path}")
    endif()
  endforeach()
  set_property(GLOBAL PROPERTY _VELMORA_VISIT_${lib} 2)
endfunction()

function(velmora_check_module_cycles)
  get_property(ours GLOBAL PROPERTY VELMORA_LIBRARIES)
  foreach(lib IN LISTS ours)
    _velmora_visit(${lib} "")
  endforeach()
endfunction()
