# How each build lays out its code and links it: the sanitizer flags, static or shared modules, the linker, dead
# code, the engine's function order and where its small libraries come from. Most of it is about what an idle
# engine keeps resident and how long the many test programs take to link.

if(TARNWELL_SANITIZE)
  # Line tables are all a sanitizer report needs, and full debug info costs about a quarter of the build.
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined -g1)
  add_link_options(-fsanitize=address,undefined)
endif()
if(TARNWELL_TSAN)
  # -O1 keeps the instrumented build and its runs short enough for CI; line tables are all a report needs.
  # The sanitizer does not model standalone atomic fences, and Asio's reference counts on std::atomic drop the
  # last reference with a release decrement and then an acquire fence: every executor freed on another thread
  # than the one that let go before it would be reported as a race. Without std::atomic Asio counts with
  # acquire-release decrements, which the sanitizer sees. GCC still warns for the fences left elsewhere.
  add_compile_options(-fsanitize=thread -O1 -g1 -Wno-tsan)
  add_compile_definitions(BOOST_ASIO_DISABLE_STD_ATOMIC)
  add_link_options(-fsanitize=thread)
endif()

if(TARNWELL_SHARED)
  # Everything, executables too, so the one precompiled header fits every target.
  add_compile_options(-fPIC)
  set(TW_MODULE_KIND SHARED)
else()
  set(TW_MODULE_KIND STATIC)
endif()

# lld links a test executable in a third of the default linker's time, and there are many of them.
find_program(TW_LLD ld.lld)
if(TW_LLD)
  # lld would otherwise lay each object's cold code (.text.unlikely: error paths, throws) between its hot code,
  # as the default linker's script does not. The kernel maps a program's code in runs of 64 KiB around each
  # page that runs, so cold code kept apart stays unmapped: about 0.3 MiB of an idle engine's resident memory.
  add_link_options(-fuse-ld=lld -Wl,-z,keep-text-section-prefix)
endif()

# The plain build puts each function and datum in a section of its own and drops the unreferenced ones at the
# link: the engine's code is a tenth smaller, and the 64 KiB runs the kernel maps around each page an idle
# engine runs hold less dead code (about 0.1 MiB of its resident memory).
if(NOT TARNWELL_SHARED AND NOT TARNWELL_FUZZ)
  add_compile_options(-ffunction-sections -fdata-sections)
  add_link_options(-Wl,--gc-sections)
endif()

# The functions a hosted engine runs, in the order it first runs them (scripts/code-order writes the list):
# laid out first and together, the code an idle engine keeps mapped is about the code it ran, 1.5 MiB less
# than with those functions spread among the rest. Names the code no longer has are skipped.
set(TW_CODE_ORDER ${PROJECT_SOURCE_DIR}/cmake/code-order.txt)
if(TARNWELL_CODE_ORDER AND TW_LLD AND NOT TARNWELL_SHARED AND NOT TARNWELL_FUZZ AND EXISTS ${TW_CODE_ORDER})
  add_link_options(-Wl,--symbol-ordering-file=${TW_CODE_ORDER} -Wl,--no-warn-symbol-ordering)
  # A new code order relinks every program (its flags name the file, not what it holds).
  function(tw_code_order_relinks dir)
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t IN LISTS targets)
      get_target_property(kind ${t} TYPE)
      if(kind STREQUAL "EXECUTABLE")
        set_property(TARGET ${t} APPEND PROPERTY LINK_DEPENDS ${TW_CODE_ORDER})
      endif()
    endforeach()
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    foreach(sub IN LISTS subdirs)
      tw_code_order_relinks(${sub})
    endforeach()
  endfunction()
  cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL tw_code_order_relinks ${PROJECT_SOURCE_DIR})
endif()

# libyaml and libutf8proc go into the engine itself where their archives are installed: no other library the
# desktop program loads needs either, and each shared copy maps and relocates pages of its own at start
# (about 0.3 MiB of an idle engine's resident memory between the two). zlib likewise, where the mirror's
# reader takes only its inflate code. Their headers and flags stay the packages' own.
function(tw_archive_or_shared target pkg archive)
  add_library(${target} INTERFACE)
  find_library(${target}_ARCHIVE NAMES ${archive})
  if(${target}_ARCHIVE)
    target_include_directories(${target} SYSTEM INTERFACE
                               $<TARGET_PROPERTY:PkgConfig::${pkg},INTERFACE_INCLUDE_DIRECTORIES>)
    target_compile_options(${target} INTERFACE $<TARGET_PROPERTY:PkgConfig::${pkg},INTERFACE_COMPILE_OPTIONS>)
    target_link_libraries(${target} INTERFACE ${${target}_ARCHIVE})
  else()
    target_link_libraries(${target} INTERFACE PkgConfig::${pkg})
  endif()
endfunction()
tw_archive_or_shared(tw_yaml YAML libyaml.a)
tw_archive_or_shared(tw_utf8proc UTF8PROC libutf8proc.a)
# Debian's zlib archive is not position-independent, so shared modules link its shared library.
if(TARNWELL_SHARED)
  add_library(tw_zlib INTERFACE)
  target_link_libraries(tw_zlib INTERFACE PkgConfig::ZLIB)
else()
  tw_archive_or_shared(tw_zlib ZLIB libz.a)
endif()

# Warnings are errors on our own code only; third-party headers come in as SYSTEM.
# GCC 12 at -O2 reports false positives inside std::string and Asio's coroutine frames
# (mismatched-new-delete on awaitable frames, stringop-overflow/array-bounds/restrict in inlined
# string code); they are silenced rather than worked around in our code.
set(TW_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers -Wno-mismatched-new-delete
    -Wno-stringop-overflow -Wno-array-bounds -Wno-restrict)

if(TARNWELL_UNITY)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE 8)
  # Test files are heavier than the modules' sources, and a module's test program holds up to 18 of them.
  set(TW_UNITY_TEST_BATCH 6)
  # GCC takes the sources a unity file includes for headers, and warns of every coroutine frame there that
  # holds a type of internal linkage, which one translation unit alone ever sees.
  list(APPEND TW_WARNINGS -Wno-subobject-linkage)
endif()

# Fuzz targets (tests/fuzz) with clang and libFuzzer in a build folder of their own.
if(TARNWELL_FUZZ)
  include(${CMAKE_CURRENT_LIST_DIR}/fuzz.cmake)
endif()
