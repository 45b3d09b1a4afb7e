# add_halsim_extension(<name> SOURCES <source>... LINK <library>...)
#
# An extension library for the host: a shared library that exports HALSIM_InitExtension and
# HALSIM_StopExtension only (the version script hides the template instantiations that
# hidden visibility leaves exported). The HAL simulator's functions are left undefined and
# resolve from the host at load time; binding everything then means nothing is resolved
# lazily while the library is being unloaded.
set(HALSIM_EXTENSION_MAP ${CMAKE_CURRENT_LIST_DIR}/halsim_extension.map)

function(add_halsim_extension name)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "" "SOURCES;LINK")
  add_library(${name} SHARED ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LINK} platform_headers)
  target_link_options(${name} PRIVATE -Wl,-z,now -Wl,--version-script=${HALSIM_EXTENSION_MAP})
  set_target_properties(${name} PROPERTIES LINK_DEPENDS ${HALSIM_EXTENSION_MAP})
endfunction()
