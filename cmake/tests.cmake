# The tests: the support library, the stand-in programs, one program per tests/<module>_test.cpp with its
# ctest labels, and the web app's own suites.

# The tests the ThreadSanitizer build runs: the signal primitives, the races, and the engine's tests where
# threads meet most (the scheduler, claims, the local slot, agents, logs, runs, stopping). The engine's other
# tests run in the plain and ASan builds only, which keeps this build within CI's time.
set(TW_TSAN_TESTS
    "^(base_signals|engine|engine_(claim|local|scheduler|agents|logs|runs|stop_builds)|reliability_races)_test$")

enable_testing()
include(GoogleTest)

# With static modules a test program's line tables are nearly all of its size, and a test's own messages
# carry their file and line without them: the plain build's test programs go without (the engine's crashes
# are read in the sanitizer builds, which keep them).
function(tw_test_program target)
  if(NOT TARNWELL_SHARED)
    target_link_options(${target} PRIVATE -Wl,--strip-debug)
  endif()
  # The code under test is the modules', built as it ships; the tests' own code needs no more than -O1, which
  # takes a fifth less time to compile.
  if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo" OR CMAKE_BUILD_TYPE STREQUAL "Release")
    target_compile_options(${target} PRIVATE -O1)
  endif()
endfunction()

# Test support comes in three libraries, each linked after what it drives: tw_testsupport (folders, git
# repositories, fake servers and clients) on the base module alone, tw_testsupport_engine (an engine on a
# temporary data directory) and tw_testsupport_api (that engine serving its API). A module's tests link the
# one its module reaches, so tests below the engine wait for no engine build. The sources of the two upper
# ones are named here; every other tests/support/*.cpp is tw_testsupport's.
set(TW_ENGINE_SUPPORT engine_fixture test_agent reports_writer)
set(TW_API_SUPPORT api_harness)
file(GLOB support_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/*.cpp)
set(engine_support_srcs "")
set(api_support_srcs "")
foreach(src IN LISTS support_srcs)
  get_filename_component(sname ${src} NAME_WE)
  if(sname IN_LIST TW_ENGINE_SUPPORT)
    list(APPEND engine_support_srcs ${src})
  elseif(sname IN_LIST TW_API_SUPPORT)
    list(APPEND api_support_srcs ${src})
  endif()
endforeach()
list(REMOVE_ITEM support_srcs ${engine_support_srcs} ${api_support_srcs})
# The tests' own HTTP clients (tests/support, the test agent) link libcurl; the engine opens it at its first
# request. Shared beside shared modules: the fake HTTP server alone is tens of megabytes under the
# sanitizers, and a static archive would hand a copy to every test program. They use GoogleTest's headers and
# leave its code to each test program, so the one copy of GoogleTest stays there.
function(tw_support_library name)
  cmake_parse_arguments(S "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} ${TW_MODULE_KIND} ${S_SOURCES})
  target_compile_options(${name} PRIVATE ${TW_WARNINGS})
  target_precompile_headers(${name} REUSE_FROM tw_pch)
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE TW_FAKES_SRC="${CMAKE_CURRENT_SOURCE_DIR}/tests/fakes")
  # GoogleTest's headers only: a shared support library that linked its code (as an upper library would through
  # a lower one's interface) would hold a second copy of its globals beside the test program's.
  target_include_directories(${name} SYSTEM PRIVATE $<TARGET_PROPERTY:GTest::gtest,INTERFACE_INCLUDE_DIRECTORIES>)
  target_link_libraries(${name} PUBLIC ${S_LIBS})
endfunction()
tw_support_library(tw_testsupport SOURCES ${support_srcs} LIBS tw_base CURL::libcurl)
tw_support_library(tw_testsupport_engine SOURCES ${engine_support_srcs} LIBS tw_engine tw_testsupport)
tw_support_library(tw_testsupport_api SOURCES ${api_support_srcs} LIBS tw_api tw_testsupport_engine)

# Stand-in programs for tools this machine lacks; tests find them in the build's fakes folder.
file(GLOB fake_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/fakes/*.cpp)
foreach(src IN LISTS fake_srcs)
  get_filename_component(fname ${src} NAME_WE)
  add_executable(fake_${fname} ${src})
  set_target_properties(fake_${fname} PROPERTIES OUTPUT_NAME ${fname} RUNTIME_OUTPUT_DIRECTORY
                                                 ${CMAKE_BINARY_DIR}/fakes)
  target_compile_options(fake_${fname} PRIVATE ${TW_WARNINGS})
  target_link_libraries(fake_${fname} PRIVATE Threads::Threads)
endforeach()
set(TW_FAKES_DIR ${CMAKE_BINARY_DIR}/fakes)
set(TW_FAKES_SRC ${CMAKE_CURRENT_SOURCE_DIR}/tests/fakes)

# tests/<module>_test.cpp and tests/<module>_<topic>_test.cpp are labelled with the module, so `ctest -L
# <module>` runs one module's tests. With TARNWELL_UNITY a module's test files make one program,
# <module>_tests, compiled a few files to a source: most of a test file's compile is the headers and templates
# it shares with its neighbours. Otherwise (and always in the ThreadSanitizer build, which builds few of them)
# each file is a program of its own name. TW_TEST_PROGRAM_OF_<file> names the program a file went into.
file(GLOB test_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
file(GLOB e2e_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/e2e/*_test.cpp)
set(tw_test_programs "")
foreach(src IN LISTS test_srcs e2e_srcs)
  get_filename_component(tname ${src} NAME_WE)
  string(REGEX MATCH "^[a-z0-9]+" label ${tname})
  if(src IN_LIST e2e_srcs)
    set(label e2e)
    set(tname e2e_${tname})
  endif()
  if(TARNWELL_TSAN AND NOT tname MATCHES "${TW_TSAN_TESTS}")
    continue()
  endif()
  if(TARNWELL_UNITY AND NOT TARNWELL_TSAN)
    set(program ${label}_tests)
  else()
    set(program ${tname})
  endif()
  if(NOT program IN_LIST tw_test_programs)
    list(APPEND tw_test_programs ${program})
    set(tw_label_of_${program} ${label})
    set(tw_sources_of_${program} "")
  endif()
  list(APPEND tw_sources_of_${program} ${src})
  set(TW_TEST_PROGRAM_OF_${tname} ${program})
endforeach()

foreach(tname IN LISTS tw_test_programs)
  set(label ${tw_label_of_${tname}})
  add_executable(${tname} ${tw_sources_of_${tname}})
  target_compile_options(${tname} PRIVATE ${TW_WARNINGS})
  target_precompile_headers(${tname} REUSE_FROM tw_pch)
  if(TARNWELL_UNITY)
    set_target_properties(${tname} PROPERTIES UNITY_BUILD_BATCH_SIZE ${TW_UNITY_TEST_BATCH})
  endif()
  # A module's tests link only that module, so one module's unfinished code never blocks another's tests.
  if(DEFINED TW_TARGET_OF_${label})
    set(under_test ${TW_TARGET_OF_${label}})
  else()
    set(under_test tarnwell_engine)
  endif()
  if(under_test MATCHES "^(tw_api|tw_host|tarnwell_engine)$")
    set(support tw_testsupport_api)
  elseif(under_test STREQUAL "tw_engine")
    set(support tw_testsupport_engine)
  else()
    set(support tw_testsupport)
  endif()
  target_link_libraries(${tname} PRIVATE ${under_test} ${support} GTest::gtest GTest::gmock GTest::gtest_main)
  tw_test_program(${tname})
  target_compile_definitions(${tname} PRIVATE TW_FAKES_DIR="${TW_FAKES_DIR}" TW_FAKES_SRC="${TW_FAKES_SRC}")
  if(fake_srcs)
    foreach(f IN LISTS fake_srcs)
      get_filename_component(fname ${f} NAME_WE)
      add_dependencies(${tname} fake_${fname})
    endforeach()
  endif()
  # In the ThreadSanitizer build the tests it runs carry the label `tsan` in place of their module's (a list
  # of labels is split apart on its way through test discovery).
  set(test_label ${label})
  if(TARNWELL_TSAN)
    set(test_label tsan)
    list(APPEND tsan_targets ${tname})
  endif()
  gtest_discover_tests(${tname} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS ${test_label} TIMEOUT 300)
endforeach()
if(TARNWELL_TSAN)
  add_custom_target(tsan_tests DEPENDS ${tsan_targets})
endif()

# The web app's own tests: unit tests under Vitest, browser tests under node --test. The sanitised build
# has nothing of its own to add to them.
if(TARNWELL_UI AND NOT TARNWELL_SANITIZE)
  add_test(NAME ui_unit COMMAND ${TW_NPM} exec --offline -- vitest run WORKING_DIRECTORY ${TW_UI_DIR})
  set_tests_properties(ui_unit PROPERTIES LABELS ui TIMEOUT 600)
  # The app's format (prettier) and the hooks' rules (eslint), both from the lock file.
  add_test(NAME ui_format COMMAND ${TW_NPM} exec --offline -- prettier --check src test WORKING_DIRECTORY ${TW_UI_DIR})
  add_test(NAME ui_lint COMMAND ${TW_NPM} exec --offline -- eslint src test WORKING_DIRECTORY ${TW_UI_DIR})
  set_tests_properties(ui_format ui_lint PROPERTIES LABELS ui TIMEOUT 300)
  # Browser tests: Debian's chromium driven by playwright-core against engines hosted by tarnwell-host.
  # Screenshots land in <build>/ui-screenshots for a person to look at.
  add_test(NAME ui_e2e COMMAND ${TW_NODE} --test --test-reporter=spec e2e/ WORKING_DIRECTORY ${TW_UI_DIR})
  # The longest test of the suite starts first (its COST), so it never runs alone at the end of a short run.
  set_tests_properties(
    ui_e2e PROPERTIES LABELS "ui;e2e" TIMEOUT 900 COST 1000
    ENVIRONMENT "TW_HOST_PROGRAM=$<TARGET_FILE:tarnwell_host>;TW_SCREENSHOTS=${CMAKE_BINARY_DIR}/ui-screenshots")
endif()
if(DEFINED TW_TEST_PROGRAM_OF_api_ui_test AND TARNWELL_UI)
  target_compile_definitions(${TW_TEST_PROGRAM_OF_api_ui_test} PRIVATE TW_UI_BUILT=1)
endif()

# The races drive the engine alone, so they link only it (which keeps the API and the web app out of the
# ThreadSanitizer build); the crash loop and the host's test drive the host program.
if(TARGET reliability_races_test)
  set_property(TARGET reliability_races_test PROPERTY LINK_LIBRARIES tw_engine tw_testsupport_engine
                                                      GTest::gtest GTest::gmock GTest::gtest_main)
endif()
foreach(t reliability_crash_loop_test host_test)
  if(DEFINED TW_TEST_PROGRAM_OF_${t})
    add_dependencies(${TW_TEST_PROGRAM_OF_${t}} tarnwell_host)
    target_compile_definitions(${TW_TEST_PROGRAM_OF_${t}} PRIVATE TW_HOST_PROGRAM="$<TARGET_FILE:tarnwell_host>")
  endif()
endforeach()

