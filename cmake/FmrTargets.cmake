# Tests labelled "tsan" also join the target tsan_tests, which the ThreadSanitizer
# tree builds alone.
add_custom_target(tsan_tests)

# fmr_add_library(NAME SOURCES ... [DEPS ...]): one static, position-independent
# library per subsystem; include paths are rooted at src/ ("runtime/Log.h").
function(fmr_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# Tests run with HOME set to a folder of the build tree, so that nothing a test logs
# or keeps reaches the home of the person running them, and with XDG_CACHE_HOME inside
# it: Mesa keeps its shader cache under the home the password database names, not
# under HOME, unless XDG_CACHE_HOME says where. A test that reads the log sets a home
# of its own inside the process (tests/support/TempHome.h): one home is shared by
# concurrent test processes, and the log is truncated by each of them.
set(FMR_TEST_HOME ${CMAKE_BINARY_DIR}/test-home)
set(FMR_TEST_ENVIRONMENT "HOME=${FMR_TEST_HOME}" "XDG_CACHE_HOME=${FMR_TEST_HOME}/.cache"
    "FMR_HOST_PATIENCE_SECONDS=30")
file(MAKE_DIRECTORY ${FMR_TEST_HOME})

# Seconds a test may run before CTest stops it and counts it failed. The slowest
# GoogleTest case takes about 5 s in the release tree; a case that waits for something
# that never comes (a lost wake-up, a run whose steps never report back) fails in a
# minute instead of CTest's default 25. The stand-in host's person gives up on a window
# that shows no new frame for 30 s and says so (FMR_HOST_PATIENCE_SECONDS, in the tests'
# environment). tools/run-tests.sh fails a tree where a test took more than a share of
# its limit (a quarter on eight processors), so that it keeps to it on two.
set(FMR_TEST_TIMEOUT 60 CACHE STRING "Seconds a test may run before CTest stops it")
# The sanitizer trees run the same tests slower: AddressSanitizer's up to four times
# (fmr_host_signal_stop, the slowest GoogleTest cases), ThreadSanitizer's few tests up to
# seven. There every limit, the default above and those the folders set, is this many
# times longer.
if(FMR_SANITIZE OR FMR_TSAN)
  set(fmr_timeout_scale 4)
else()
  set(fmr_timeout_scale 1)
endif()
set(FMR_TEST_TIMEOUT_SCALE ${fmr_timeout_scale} CACHE STRING
    "How many times longer this tree's tests may run than their limits say")
math(EXPR FMR_TREE_TEST_TIMEOUT "${FMR_TEST_TIMEOUT} * ${FMR_TEST_TIMEOUT_SCALE}")

# fmr_add_test(NAME SOURCES ... [DEPS ...] [LABELS ...]): a GoogleTest binary whose
# cases CTest discovers just before it runs them. A case is named without its
# parameter's printed value (a table's cases are named by the table).
#
# The discovery's property list cannot carry a list value (a second ENVIRONMENT entry
# is lost), so the environment is set by a script that CTest runs after the
# discovery, on the cases it found. That script also has CTest count a case that
# GoogleTest skipped (something this machine lacks) as skipped, not as passed.
function(fmr_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  if(FMR_TSAN AND NOT ARG_LABELS MATCHES "tsan")
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT ${FMR_TREE_TEST_TIMEOUT}
    NO_PRETTY_VALUES TEST_LIST ${name}_TESTS
    PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${FMR_TREE_TEST_TIMEOUT})
  set(environment_script ${CMAKE_CURRENT_BINARY_DIR}/${name}_environment.cmake)
  file(CONFIGURE OUTPUT ${environment_script} @ONLY CONTENT [[
if(@name@_TESTS)
  set_tests_properties(${@name@_TESTS} PROPERTIES
    ENVIRONMENT "@FMR_TEST_ENVIRONMENT@"
    SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
endif()
]])
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${environment_script})
  if(ARG_LABELS MATCHES "tsan")
    add_dependencies(tsan_tests ${name})
  endif()
endfunction()

# fmr_add_bench(NAME SOURCES ... [DEPS ...])
function(fmr_add_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  # bench/ for the helpers the benchmarks share (shared/).
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/bench)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
endfunction()

# fmr_add_glob_library(NAME [DEPS ...]): the subsystem library made of every .cpp in
# the calling folder (new files join at the next build).
function(fmr_add_glob_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(srcs)
    fmr_add_library(${name} SOURCES ${srcs} DEPS ${ARG_DEPS})
  else()
    # Headers only, so far.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# fmr_add_test_dir(DEPS ...): one test binary per *_test.cpp in the calling folder,
# named <folder>_<file>. Files named *_threads_test.cpp are labelled "tsan": they also
# run under ThreadSanitizer. In the tsan tree only those exist.
function(fmr_add_test_dir)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(src ${tests})
    get_filename_component(stem ${src} NAME_WE)
    # One label a test: this CMake's test discovery cannot pass a list of them.
    # The tsan tree selects tests by the regular expression "tsan".
    set(labels ${folder})
    if(stem MATCHES "_threads_test$")
      set(labels ${folder}_tsan)
    elseif(FMR_TSAN)
      continue()
    endif()
    fmr_add_test(${folder}_${stem} SOURCES ${src} DEPS ${ARG_DEPS} LABELS ${labels})
  endforeach()
endfunction()

# fmr_test_home_for_added_tests(): gives the tests of the calling folder that were made
# with add_test (fmr-host runs, replays) the test home and cache too, and the test
# timeout where they set none of their own; a limit a folder sets is one for the release
# tree, made FMR_TEST_TIMEOUT_SCALE times longer here. Call it once, at the folder's end.
function(fmr_test_home_for_added_tests)
  get_property(named DIRECTORY PROPERTY TESTS)
  if(named)
    set_tests_properties(${named} PROPERTIES ENVIRONMENT "${FMR_TEST_ENVIRONMENT}")
    foreach(test ${named})
      get_test_property(${test} TIMEOUT timeout)
      if(timeout)
        math(EXPR timeout "${timeout} * ${FMR_TEST_TIMEOUT_SCALE}")
      else()
        set(timeout ${FMR_TREE_TEST_TIMEOUT})
      endif()
      set_tests_properties(${test} PROPERTIES TIMEOUT ${timeout})
    endforeach()
  endif()
endfunction()
