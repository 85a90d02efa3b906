# The fuzz build: clang with libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer. It builds only
# the engine libraries the targets under tests/fuzz/ link (build the `fuzz` target), without the web app
# and without the precompiled header, so a source that leans on the header for an include fails here.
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
# gcc's warning set names options clang does not know; warnings are gcc's business in the plain build.
set(TW_WARNINGS "")
# Small and quick to build: the sanitizers want line tables, not full debug info, and assertions stay on.
string(TOUPPER "${CMAKE_BUILD_TYPE}" tw_fuzz_config)
set(CMAKE_C_FLAGS_${tw_fuzz_config} "")
set(CMAKE_CXX_FLAGS_${tw_fuzz_config} "")
add_compile_options(-O1 -g1 -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined
                    -fno-sanitize-recover=undefined)

function(tw_fuzz_targets)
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
    # Every seed and every input found before, then new inputs for FUZZ_SECONDS (20 here); a crash fails.
    add_test(NAME fuzz_${name}
             COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/fuzz/run $<TARGET_FILE:fuzz_${name}>
                     ${CMAKE_CURRENT_SOURCE_DIR}/tests/fuzz ${CMAKE_BINARY_DIR}/fuzz-work)
    set_tests_properties(fuzz_${name} PROPERTIES LABELS fuzz TIMEOUT 600 ENVIRONMENT "FUZZ_SECONDS=20")
  endforeach()
endfunction()
cmake_language(DEFER CALL tw_fuzz_targets)
