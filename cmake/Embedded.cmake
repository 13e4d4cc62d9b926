# The deployed plugin carries its support code inside itself: a server ships libraries of the
# same names (libvek_utils.so and the others), and the plugin must resolve none of its own code
# against them. Every library the plugin is made of therefore exists twice:
#   <name>           as the code's own CMake says (the shared libraries of lib/, the static
#                    libraries of the plugin's logic), for the tests, the tools and the
#                    development variant of the plugin;
#   <name>_embedded  a static library of the same sources with the same settings, compiled
#                    with hidden visibility, linking the _embedded form of what <name> links.
# The _embedded copy is made when the directory that defines <name> has been read, so the
# settings that its CMakeLists.txt adds after the target's creation are copied too.

set_property(GLOBAL PROPERTY VCA_EMBEDDABLE_TARGETS "")

# vca_embeddable(<target>): also build <target>_embedded.
# A deployment tree builds only the _embedded form.
function(vca_embeddable target)
  set_property(GLOBAL APPEND PROPERTY VCA_EMBEDDABLE_TARGETS ${target})
  if(NOT VCA_BUILD_DEVELOPMENT)
    set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
  # A deferred call reads its arguments when it runs: the name goes in as text.
  cmake_language(EVAL CODE "cmake_language(DEFER CALL _vca_make_embedded [[${target}]])")
endfunction()

# The link items of an embedded library: our libraries in their _embedded form.
function(_vca_embedded_items out)
  get_property(embeddable GLOBAL PROPERTY VCA_EMBEDDABLE_TARGETS)
  set(result "")
  foreach(item IN LISTS ARGN)
    if(item IN_LIST embeddable)
      list(APPEND result ${item}_embedded)
    elseif(item MATCHES "^\\$<LINK_ONLY:(.*)>$" AND CMAKE_MATCH_1 IN_LIST embeddable)
      list(APPEND result "$<LINK_ONLY:${CMAKE_MATCH_1}_embedded>")
    else()
      list(APPEND result ${item})
    endif()
  endforeach()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

function(_vca_make_embedded target)
  set(embedded ${target}_embedded)
  get_target_property(sources ${target} SOURCES)
  add_library(${embedded} STATIC EXCLUDE_FROM_ALL ${sources})
  foreach(property
      INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS COMPILE_FEATURES
      INTERFACE_INCLUDE_DIRECTORIES INTERFACE_SYSTEM_INCLUDE_DIRECTORIES
      INTERFACE_COMPILE_DEFINITIONS INTERFACE_COMPILE_OPTIONS INTERFACE_COMPILE_FEATURES)
    get_target_property(value ${target} ${property})
    if(value)
      set_property(TARGET ${embedded} PROPERTY ${property} "${value}")
    endif()
  endforeach()

  # A static library hands all it links on to whoever links it; what <name> links privately
  # is handed on as link-only, as CMake itself does for a static library.
  get_target_property(links ${target} LINK_LIBRARIES)
  get_target_property(publicLinks ${target} INTERFACE_LINK_LIBRARIES)
  if(NOT links)
    set(links "")
  endif()
  if(NOT publicLinks)
    set(publicLinks "")
  endif()
  set(interfaceLinks ${publicLinks})
  foreach(item IN LISTS links)
    if(NOT item IN_LIST publicLinks)
      list(APPEND interfaceLinks "$<LINK_ONLY:${item}>")
    endif()
  endforeach()
  _vca_embedded_items(links ${links})
  _vca_embedded_items(interfaceLinks ${interfaceLinks})
  set_property(TARGET ${embedded} PROPERTY LINK_LIBRARIES "${links}")
  set_property(TARGET ${embedded} PROPERTY INTERFACE_LINK_LIBRARIES "${interfaceLinks}")

  # Hidden, so that nothing of it can be exported or preempted; no STB_GNU_UNIQUE symbols,
  # which would mark the plugin NODELETE.
  set_target_properties(${embedded} PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/archive/embedded)
  target_compile_options(${embedded} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-fno-gnu-unique>)
endfunction()
