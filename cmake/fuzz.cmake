# The fuzz build: clang with libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer. It builds only
# the engine libraries the targets under tests/fuzz/ link (build the `fuzz` target), without the web app
# and without the precompiled header, so a source that leans on the header for an include fails here. clang's
# lock analysis runs over every engine source: in the compile of those libraries, and in a syntax-only pass
# over the sources of the modules no target links.
#
# tests/fuzz/<module>_<topic>.cpp becomes the program fuzz/<module>_<topic>, linked with that module's
# library like the tests are; tests/fuzz/corpus/<module>_<topic>/ holds its seeds, and
# tests/fuzz/<module>_<topic>.flags (optional) extra libFuzzer flags, one line.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "TARNWELL_FUZZ needs clang (configure with -DCMAKE_CXX_COMPILER=clang++-19 "
                      "-DCMAKE_C_COMPILER=clang-19; bash scripts/install-deps installs it).")
endif()

set(TARNWELL_UI OFF)
set(CMAKE_DISABLE_PRECOMPILE_HEADERS ON)
# gcc's warning set names options clang does not know; warnings are gcc's business in the plain build, except
# the lock annotations (base/locks.hpp), which only clang checks: a member read without its lock fails here.
set(TW_WARNINGS -Wthread-safety -Werror=thread-safety)
# Small and quick to build: the sanitizers want line tables, not full debug info, and assertions stay on.
string(TOUPPER "${CMAKE_BUILD_TYPE}" tw_fuzz_config)
set(CMAKE_C_FLAGS_${tw_fuzz_config} "")
set(CMAKE_CXX_FLAGS_${tw_fuzz_config} "")
add_compile_options(-O1 -g1 -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined
                    -fno-sanitize-recover=undefined)

function(tw_fuzz_targets)
  set(fuzz_libs "")
  file(GLOB fuzz_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/fuzz/*.cpp)
  add_custom_target(fuzz)
  foreach(src IN LISTS fuzz_srcs)
    get_filename_component(name ${src} NAME_WE)
    string(REGEX MATCH "^[a-z0-9]+" module ${name})
    if(NOT DEFINED TW_TARGET_OF_${module})
      message(FATAL_ERROR "tests/fuzz/${name}.cpp: no engine module `${module}`")
    endif()
    add_executable(fuzz_${name} ${src})
    set_target_properties(fuzz_${name} PROPERTIES OUTPUT_NAME ${name} RUNTIME_OUTPUT_DIRECTORY
                                                  ${CMAKE_BINARY_DIR}/fuzz)
    target_include_directories(fuzz_${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    target_link_libraries(fuzz_${name} PRIVATE ${TW_TARGET_OF_${module}})
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    add_dependencies(fuzz fuzz_${name})
    list(APPEND fuzz_libs ${TW_TARGET_OF_${module}})
    # Every seed and every input found before, then new inputs for FUZZ_SECONDS (20 here); a crash fails.
    add_test(NAME fuzz_${name}
             COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/fuzz/run $<TARGET_FILE:fuzz_${name}>
                     ${CMAKE_CURRENT_SOURCE_DIR}/tests/fuzz ${CMAKE_BINARY_DIR}/fuzz-work)
    set_tests_properties(fuzz_${name} PROPERTIES LABELS fuzz TIMEOUT 600 ENVIRONMENT "FUZZ_SECONDS=20")
  endforeach()
  tw_lock_check(${fuzz_libs})
endfunction()

# The modules no fuzz target links are not compiled here, so their sources get the lock analysis alone: one
# syntax-only pass of clang per source (no code, no sanitizers), a stamp file for each, part of `fuzz`.
function(tw_lock_check)
  set(reached "")
  set(todo ${ARGN})
  while(todo)
    list(POP_FRONT todo lib)
    if(NOT TARGET ${lib} OR lib IN_LIST reached)
      continue()
    endif()
    list(APPEND reached ${lib})
    get_target_property(type ${lib} TYPE)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(libs ${lib} LINK_LIBRARIES)
      if(libs)
        list(APPEND todo ${libs})
      endif()
    endif()
    get_target_property(libs ${lib} INTERFACE_LINK_LIBRARIES)
    if(libs)
      list(APPEND todo ${libs})
    endif()
  endwhile()

  # The compiler's own folders stay out of -I, as in CMake's compile lines: named there they would come before
  # the standard library's wrappers of the C headers.
  set(implicit "")
  foreach(dir IN LISTS CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES)
    string(REGEX REPLACE "([][+.*()^$?|\\\\])" "\\\\\\1" dir "${dir}")
    list(APPEND implicit "${dir}")
  endforeach()
  list(JOIN implicit "|" implicit)

  set(stamps "")
  foreach(module IN LISTS TW_ALL_MODULES)
    get_target_property(type ${module} TYPE)
    if(module IN_LIST reached OR type STREQUAL "INTERFACE_LIBRARY")
      continue()
    endif()
    get_target_property(srcs ${module} SOURCES)
    set(incs "$<REMOVE_DUPLICATES:$<FILTER:$<TARGET_PROPERTY:${module},INCLUDE_DIRECTORIES>,EXCLUDE,^(${implicit})$>>")
    set(defs "$<REMOVE_DUPLICATES:$<TARGET_PROPERTY:${module},COMPILE_DEFINITIONS>>")
    foreach(src IN LISTS srcs)
      file(RELATIVE_PATH rel ${CMAKE_CURRENT_SOURCE_DIR} ${src})
      set(stamp ${CMAKE_BINARY_DIR}/lock-check/${rel}.stamp)
      get_filename_component(stamp_dir ${stamp} DIRECTORY)
      add_custom_command(
        OUTPUT ${stamp}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${stamp_dir}
        COMMAND ${CMAKE_CXX_COMPILER} ${CMAKE_CXX23_STANDARD_COMPILE_OPTION} -fsyntax-only -Wthread-safety
                -Werror=thread-safety "$<$<BOOL:${defs}>:-D$<JOIN:${defs},;-D>>"
                "$<$<BOOL:${incs}>:-I$<JOIN:${incs},;-I>>" -MD -MF ${stamp}.d -MT ${stamp} ${src}
        COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
        DEPENDS ${src}
        DEPFILE ${stamp}.d
        COMMENT "Checking the locks of ${rel}"
        COMMAND_EXPAND_LISTS VERBATIM)
      list(APPEND stamps ${stamp})
    endforeach()
  endforeach()
  add_custom_target(fuzz_lock_check DEPENDS ${stamps})
  add_dependencies(fuzz fuzz_lock_check)
endfunction()
cmake_language(DEFER CALL tw_fuzz_targets)
