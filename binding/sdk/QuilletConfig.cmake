# The agent-side libraries of an installed Quillet, as imported targets:
#   Quillet::kobind     registration, commands and data transport (brings
#                       kotransport, koshm, kosock and kocommon with it)
#   Quillet::skelbind   logging agents for native programs (logAgent_)
#   Quillet::kocommon, Quillet::kosock, Quillet::koshm, Quillet::kotransport
# Headers are in <prefix>/include/quillet.
get_filename_component(_quillet_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
set(_quillet_links_kocommon "")
set(_quillet_links_kosock Quillet::kocommon)
set(_quillet_links_koshm Quillet::kocommon)
set(_quillet_links_kotransport Quillet::kocommon)
set(_quillet_links_kobind Quillet::kotransport Quillet::koshm Quillet::kosock Quillet::kocommon)
set(_quillet_links_skelbind Quillet::kobind)
foreach(_quillet_lib kocommon kosock koshm kotransport kobind skelbind)
  set(_quillet_file "${_quillet_prefix}/lib/lib${_quillet_lib}.so")
  if(NOT TARGET Quillet::${_quillet_lib} AND EXISTS "${_quillet_file}")
    add_library(Quillet::${_quillet_lib} SHARED IMPORTED)
    set_target_properties(Quillet::${_quillet_lib} PROPERTIES
      IMPORTED_LOCATION "${_quillet_file}"
      IMPORTED_SONAME "lib${_quillet_lib}.so"
      INTERFACE_INCLUDE_DIRECTORIES "${_quillet_prefix}/include/quillet"
      INTERFACE_LINK_LIBRARIES "${_quillet_links_${_quillet_lib}}")
  endif()
endforeach()
set(Quillet_INCLUDE_DIRS "${_quillet_prefix}/include/quillet")
unset(_quillet_file)
unset(_quillet_lib)
unset(_quillet_prefix)
