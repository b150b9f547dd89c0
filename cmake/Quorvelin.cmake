# Shared build rules: warnings, sanitizers and the helpers every component uses.

# Imported targets are visible from every component folder.
set(CMAKE_FIND_PACKAGE_TARGETS_GLOBAL ON)
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(OpenSSL 3.0 REQUIRED)
find_package(Boost 1.81 REQUIRED)

# The service's origin is a build setting of the application, and the daemon's
# built-in rule pack names its domain among the control domains, as the
# application's own routing table does. No service is built in: a build made
# without one reaches nothing beyond this machine (a closed port on a loopback
# address that no test peer uses). scripts/run.sh passes the configured origin.
set(QV_SERVICE_ORIGIN "https://127.0.0.9:9" CACHE STRING "Service API origin (scheme and host, no trailing slash)")

add_library(qv_warnings INTERFACE)
target_compile_options(qv_warnings INTERFACE -Wall -Wextra
  # g++ 12 reports coroutine frame deallocation as mismatched new/delete (a false positive).
  $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)

# lld links several times faster than the default linker, which counts with
# this many test programs carrying debug information; used where installed.
include(CheckLinkerFlag)
check_linker_flag(CXX "-fuse-ld=lld" QV_HAVE_LLD)
if(QV_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()

if(QV_SANITIZE STREQUAL "asan")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(QV_SANITIZE STREQUAL "tsan")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

if(QV_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "QV_FUZZ needs clang")
  endif()
  # clang 14 miscompiles coroutine frames when coverage meets -fsanitize=function
  # ("cannot represent a difference across sections"), so that one check is off.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

if(QV_FUZZ)
  # The fuzz preset builds only this target: the fuzzers and what they link.
  add_custom_target(fuzzers)
endif()

if(QV_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
  # Aggregates so the sanitizer presets build only the tests they run.
  add_custom_target(unit_tests)
  add_custom_target(tsan_tests)
  # ctest lists a program's cases by running it; a sanitizer build on a busy
  # machine can take longer to start than GoogleTest's default of 5 s, and a
  # listing cut short fails the whole run.
  set(QV_TEST_DISCOVERY_TIMEOUT 600)
endif()

# Adds an executable test target to the aggregate of each of its labels.
function(qv_register_test_labels target)
  if("unit" IN_LIST ARGN)
    add_dependencies(unit_tests ${target})
  endif()
  if("tsan" IN_LIST ARGN)
    add_dependencies(tsan_tests ${target})
  endif()
endfunction()

# qv_engine_include_root(out_var)
# The include root of the engine component whose folder is being read: a
# folder in the build tree that holds one link, <root>/<component> pointing at
# engine/<component>, so "<component>/x.h" resolves through it and nothing else
# of engine/ does.
function(qv_engine_include_root out_var)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/engine ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX REPLACE "/.*" "" component "${rel}")
  if(component STREQUAL "" OR component MATCHES "^\\.\\.")
    message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR} is not an engine component folder")
  endif()
  set(root ${PROJECT_BINARY_DIR}/engine-include/${component})
  set(target ${PROJECT_SOURCE_DIR}/engine/${component})
  set(link ${root}/${component})
  set(current "")
  if(IS_SYMLINK ${link})
    file(READ_SYMLINK ${link} current)
  endif()
  if(NOT current STREQUAL target)
    file(REMOVE ${link})
    file(MAKE_DIRECTORY ${root})
    file(CREATE_LINK ${target} ${link} SYMBOLIC)
  endif()
  set(${out_var} ${root} PARENT_SCOPE)
endfunction()

# qv_batch_sources(target)
# With QV_BATCH_SOURCES, compiles the target's C++ sources QV_BATCH_SIZE at a
# time: one file per batch that includes them. Each header is then read and
# each template instantiated once per batch instead of once per source, which
# is most of what a whole build costs here (Asio, GoogleTest, JSON). The batch
# files include the sources by paths relative to themselves, so a build in
# another clone makes the same files and ccache reuses its objects. Sources
# with their own compile settings or dependencies and generated ones stay
# separate, and so do the sources listed in cmake/sources-alone.cmake (their
# file-local names clash with a neighbour's).
# Called at the end of the target's folder, when its source list is complete.
include(${CMAKE_CURRENT_LIST_DIR}/sources-alone.cmake)
function(qv_batch_sources target)
  if(NOT QV_BATCH_SOURCES)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  set(batched "")
  set(kept "")
  foreach(src IN LISTS sources)
    set(path ${src})
    if(NOT IS_ABSOLUTE "${path}")
      set(path ${CMAKE_CURRENT_SOURCE_DIR}/${path})
    endif()
    set(alone FALSE)
    file(RELATIVE_PATH in_tree ${PROJECT_SOURCE_DIR} ${path})
    if(NOT src MATCHES "\\.cpp$" OR NOT EXISTS "${path}" OR path MATCHES "^${PROJECT_BINARY_DIR}/"
       OR in_tree IN_LIST QV_SOURCES_ALONE)
      set(alone TRUE)
    else()
      foreach(property GENERATED COMPILE_DEFINITIONS COMPILE_OPTIONS COMPILE_FLAGS INCLUDE_DIRECTORIES OBJECT_DEPENDS)
        get_source_file_property(value ${src} ${property})
        if(value)
          set(alone TRUE)
        endif()
      endforeach()
    endif()
    if(alone)
      list(APPEND kept ${src})
    else()
      list(APPEND batched ${path})
    endif()
  endforeach()
  list(LENGTH batched count)
  if(count LESS 2)
    return()
  endif()
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target}.batches)
  set(batches "")
  set(index 0)
  while(batched)
    list(SUBLIST batched 0 ${QV_BATCH_SIZE} members)
    set(content "")
    foreach(path IN LISTS members)
      file(RELATIVE_PATH relative ${dir} ${path})
      string(APPEND content "#include \"${relative}\"\n")
      list(REMOVE_ITEM batched ${path})
    endforeach()
    # Written only when it changed, so an unchanged batch is not rebuilt.
    file(CONFIGURE OUTPUT ${dir}/batch-${index}.cpp CONTENT "${content}" @ONLY)
    # GCC takes the included sources for headers and would warn about every
    # file-local type a template of theirs uses.
    set_source_files_properties(${dir}/batch-${index}.cpp PROPERTIES
      COMPILE_OPTIONS "$<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>")
    list(APPEND batches ${dir}/batch-${index}.cpp)
    math(EXPR index "${index} + 1")
  endwhile()
  set_property(TARGET ${target} PROPERTY SOURCES ${kept} ${batches})
endfunction()
set(QV_BATCH_SIZE 8 CACHE STRING "Sources per batch with QV_BATCH_SOURCES")

# Batches the target's sources once its folder has been read (see above).
function(qv_batch_sources_later target)
  if(QV_BATCH_SOURCES)
    cmake_language(EVAL CODE "cmake_language(DEFER CALL qv_batch_sources [[${target}]])")
  endif()
endfunction()

# qv_add_library(name SOURCES a.cpp ... DEPS other libs)
# A static library of an engine component. Its headers are included as
# "<component>/x.h" through the component's own include root, which is PUBLIC,
# so a library (or test) sees a component's headers only when it links that
# component, directly or through PUBLIC DEPS. The build thus refuses an include
# the link lines do not declare, and the layering is the DEPS graph. The C
# interface (engine/include) is public to everyone.
function(qv_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  qv_batch_sources_later(${name})
  qv_engine_include_root(root)
  target_include_directories(${name} PUBLIC ${root} ${PROJECT_SOURCE_DIR}/engine/include)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE qv_warnings)
endfunction()

# qv_add_module(name SOURCES a.cpp ... DEPS other libs)
# A static library of the daemon or the application. Their headers are included
# from the repository root ("helper/protocol/frame.h", "app/core/lines.h"), so
# their folders never collide with the engine's.
function(qv_add_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  qv_batch_sources_later(${name})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE qv_warnings)
endfunction()

# qv_add_test(name SOURCES ... DEPS ... [LABELS unit|e2e|tsan ...] [TIMEOUT s]
#             [PROCESSORS n] [CASE_PROCESSORS regex n ...])
# One GoogleTest executable; each test case becomes its own CTest test so ctest -j spreads them.
# PROCESSORS is what each case keeps busy (cores, at its peak): ctest -j N runs
# cases side by side only while their figures fit in N, and one that needs
# more than N runs alone, so tests that each need several cores never starve
# one another. CASE_PROCESSORS gives the cases whose names match a regex
# their own figure. TIMEOUT is a last resort, far above what a case takes on
# a busy machine: the cases' own waits end on lack of progress.
function(qv_add_test name)
  if(NOT QV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT;PROCESSORS" "SOURCES;DEPS;LABELS;CASE_PROCESSORS" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  if(NOT ARG_PROCESSORS)
    set(ARG_PROCESSORS 1)
  endif()
  # Several people work in one tree: outside CI a test whose sources are still
  # being written is skipped with a warning instead of breaking everyone's configure.
  if(NOT DEFINED ENV{CI})
    foreach(src IN LISTS ARG_SOURCES)
      if(NOT IS_ABSOLUTE ${src})
        set(src ${CMAKE_CURRENT_SOURCE_DIR}/${src})
      endif()
      if(NOT EXISTS ${src})
        message(WARNING "${name}: ${src} does not exist yet; test skipped")
        return()
      endif()
    endforeach()
  endif()
  # Discovered test cases carry one label (the discovery script flattens lists);
  # a binary labelled "tsan" also runs once whole under that label.
  set(case_labels ${ARG_LABELS})
  list(REMOVE_ITEM case_labels tsan)
  if(NOT case_labels)
    set(case_labels unit)
  endif()
  list(GET case_labels 0 case_label)
  # A build without unit test programs (the "system" preset) leaves them to
  # the ASan build, which runs each of them, and to TSan for the concurrency
  # ones, run whole.
  if(NOT QV_UNIT_TEST_PROGRAMS AND case_label STREQUAL "unit")
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  qv_batch_sources_later(${name})
  qv_register_test_labels(${name} ${ARG_LABELS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main qv_warnings Threads::Threads)
  # Engine headers come with the engine libraries a test links, not from here.
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/engine/include ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR})
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT ${QV_TEST_DISCOVERY_TIMEOUT}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    PROPERTIES LABELS ${case_label} TIMEOUT ${ARG_TIMEOUT} PROCESSORS ${ARG_PROCESSORS}
      FIXTURES_REQUIRED qv_leftovers ENVIRONMENT QV_SOURCE_DIR=${PROJECT_SOURCE_DIR})
  qv_set_case_processors(${name} ${ARG_CASE_PROCESSORS})
  if("tsan" IN_LIST ARG_LABELS)
    add_test(NAME ${name}.tsan COMMAND ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    set_tests_properties(${name}.tsan PROPERTIES LABELS tsan TIMEOUT 600 PROCESSORS ${ARG_PROCESSORS}
      FIXTURES_REQUIRED qv_leftovers
      ENVIRONMENT "QV_SOURCE_DIR=${PROJECT_SOURCE_DIR};QV_BINARY_DIR=${PROJECT_BINARY_DIR}")
  endif()
endfunction()

# qv_set_case_processors(target regex n [regex n ...])
# The cases of a GoogleTest program's discovered tests whose names match
# `regex` keep `n` cores busy (see qv_add_test). The cases are known only when
# ctest lists them, so this runs there, after the program's discovery.
function(qv_set_case_processors target)
  if(NOT ARGN)
    return()
  endif()
  set(script "# Written by qv_set_case_processors: the cores some cases of ${target} keep busy.\n")
  while(ARGN)
    list(POP_FRONT ARGN regex processors)
    if(NOT processors MATCHES "^[1-9][0-9]*$")
      message(FATAL_ERROR "qv_set_case_processors(${target}): \"${processors}\" is not a number of cores")
    endif()
    string(APPEND script "foreach(qv_case IN LISTS ${target}_TESTS)\n"
      "  if(qv_case MATCHES [==[${regex}]==])\n"
      "    set_tests_properties(\"\${qv_case}\" PROPERTIES PROCESSORS ${processors})\n"
      "  endif()\n"
      "endforeach()\n")
  endwhile()
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}_case_processors.cmake)
  file(CONFIGURE OUTPUT ${file} CONTENT "${script}" @ONLY)
  # After the discovery's own include, which sets ${target}_TESTS.
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()

# qv_add_fuzzer(name SOURCE file.cpp DEPS ... [SECONDS n] [RUNS n] [CORPUS dir ...])
# Built only in the fuzz preset; registered as a bounded CTest run labelled "fuzz".
# Every fuzzer starts from a seed corpus in the tree: seeds/<name>/ beside its
# source (and any further CORPUS folders), so each run reaches past the first
# checks of its format at once instead of hoping to build a valid input by
# chance. A run is RUNS new inputs after the seeds (default 100000), cut off
# after SECONDS on a slow machine.
function(qv_add_fuzzer name)
  if(NOT QV_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "SOURCE;SECONDS;RUNS" "DEPS;CORPUS" ${ARGN})
  if(NOT ARG_SECONDS)
    set(ARG_SECONDS 30)
  endif()
  if(NOT ARG_RUNS)
    set(ARG_RUNS 100000)
  endif()
  get_filename_component(source_dir ${ARG_SOURCE} DIRECTORY)
  if(NOT IS_ABSOLUTE "${source_dir}")
    set(source_dir ${CMAKE_CURRENT_SOURCE_DIR}/${source_dir})
  endif()
  set(seeds ${source_dir}/seeds/${name})
  if(NOT IS_DIRECTORY ${seeds} AND NOT ARG_CORPUS)
    message(FATAL_ERROR "fuzzer ${name} has no seed corpus: add example inputs to ${seeds}")
  endif()
  set(has_seeds FALSE)
  if(IS_DIRECTORY ${seeds})
    set(has_seeds TRUE)
  endif()
  add_executable(${name} ${ARG_SOURCE})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} qv_warnings)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzzers ${name})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/engine/include)
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus)
  add_test(NAME fuzz.${name}
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1
            $<TARGET_FILE:${name}> -runs=${ARG_RUNS} -max_total_time=${ARG_SECONDS} -rss_limit_mb=2048 -timeout=10
            -print_final_stats=1 ${work} $<$<BOOL:${has_seeds}>:${seeds}> ${ARG_CORPUS}
    COMMAND_EXPAND_LISTS)
  set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT 600
    FIXTURES_REQUIRED fuzzdir.${name})
  add_test(NAME fuzzdir.${name} COMMAND ${CMAKE_COMMAND} -E make_directory ${work})
  set_tests_properties(fuzzdir.${name} PROPERTIES LABELS fuzz FIXTURES_SETUP fuzzdir.${name})
endfunction()

# Adds every child folder of the current one that has a CMakeLists.txt, in name
# order. A macro, so the children see the caller's scope as before.
macro(qv_add_child_folders)
  file(GLOB qv_children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT qv_children)
  foreach(qv_child IN LISTS qv_children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${qv_child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${qv_child}/CMakeLists.txt)
      add_subdirectory(${qv_child})
    endif()
  endforeach()
endmacro()
