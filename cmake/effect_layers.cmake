# The effect is one static library per layer, each linking only the layer below it:
#   kernels <- schema <- render <- controls <- entry
# (schema: the control table and the string indices, which every layer above the kernels reads).
# A layer compiles against an include folder of its own in the build tree that holds links to
# host/ and to the layers at or below it, and nothing else, so an include against the flow
# fails to build. The source root is never on a layer's include path.
set(VIZOREL_EFFECT_LAYERS kernels schema render controls entry)

# Nothing in the effect throws; without exception support the library carries no unwinder
# state of its own (no emergency pool left behind by a static runtime on unload).
set(VIZOREL_EFFECT_FLAGS -fno-exceptions -fno-rtti)

# vizorel_effect_layer(LAYER SOURCE...): the library vizorel_LAYER from its sources.
function(vizorel_effect_layer layer)
  list(FIND VIZOREL_EFFECT_LAYERS ${layer} position)
  if(position LESS 0)
    message(FATAL_ERROR "vizorel_effect_layer: ${layer} is not one of ${VIZOREL_EFFECT_LAYERS}")
  endif()
  set(root ${CMAKE_BINARY_DIR}/layers/${layer})
  file(MAKE_DIRECTORY ${root})
  set(seen host)
  foreach(i RANGE ${position})
    list(GET VIZOREL_EFFECT_LAYERS ${i} below)
    list(APPEND seen ${below})
  endforeach()
  foreach(folder ${seen})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${folder} ${root}/${folder} SYMBOLIC)
  endforeach()

  add_library(vizorel_${layer} STATIC ${ARGN})
  target_include_directories(vizorel_${layer} PUBLIC ${root})
  target_compile_options(vizorel_${layer} PRIVATE ${VIZOREL_EFFECT_FLAGS})
  if(position GREATER 0)
    math(EXPR lower "${position} - 1")
    list(GET VIZOREL_EFFECT_LAYERS ${lower} below)
    target_link_libraries(vizorel_${layer} PUBLIC vizorel_${below})
  endif()
endfunction()
