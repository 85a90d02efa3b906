# The engine's modules: one precompiled header for them all, and tw_module, which makes a library of a module's
# folder. The graph itself is in the root CMakeLists.txt.

# The heavy Boost headers are compiled once and reused by every target.
add_library(tw_pch OBJECT engine/base/pch.cpp)
target_precompile_headers(tw_pch PRIVATE engine/base/pch.hpp)
target_compile_options(tw_pch PRIVATE ${TW_WARNINGS})
target_include_directories(tw_pch PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/engine)
target_link_libraries(tw_pch PUBLIC Boost::headers nlohmann_json::nlohmann_json)
target_compile_definitions(tw_pch PUBLIC BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_CONCEPTS)

set(TW_ALL_MODULES "")

# tw_module(<name> [DIRS folder...] [DEPS module...] [LIBS target...])
# Each engine module is a static library of its own folder, so a module's tests link only what
# it uses; `tarnwell_engine` bundles them all for the programs.
function(tw_module name)
  cmake_parse_arguments(M "" "" "DIRS;DEPS;LIBS" ${ARGN})
  if(NOT M_DIRS)
    set(M_DIRS ${name})
  endif()
  set(srcs "")
  foreach(dir IN LISTS M_DIRS)
    file(GLOB dsrcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/engine/${dir}/*.cpp)
    list(APPEND srcs ${dsrcs})
    set(TW_TARGET_OF_${dir} tw_${name} PARENT_SCOPE)
  endforeach()
  # The precompiled header's carrier defines nothing, and where there is no precompiled header (the fuzz
  # build) it would parse every heavy header for an empty object.
  list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/engine/base/pch.cpp)
  set(deps "")
  foreach(d IN LISTS M_DEPS)
    list(APPEND deps tw_${d})
  endforeach()
  if(srcs)
    add_library(tw_${name} ${TW_MODULE_KIND} ${srcs})
    target_include_directories(tw_${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/engine)
    target_compile_options(tw_${name} PRIVATE ${TW_WARNINGS})
    target_precompile_headers(tw_${name} REUSE_FROM tw_pch)
    target_link_libraries(tw_${name} PUBLIC ${deps} ${M_LIBS} Boost::headers nlohmann_json::nlohmann_json
                          Threads::Threads)
    target_compile_definitions(tw_${name} PUBLIC BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_CONCEPTS)
  else()
    add_library(tw_${name} INTERFACE)
    target_include_directories(tw_${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/engine)
    target_link_libraries(tw_${name} INTERFACE ${deps} ${M_LIBS} Boost::headers nlohmann_json::nlohmann_json
                          Threads::Threads)
  endif()
  set(TW_ALL_MODULES ${TW_ALL_MODULES} tw_${name} PARENT_SCOPE)
endfunction()
