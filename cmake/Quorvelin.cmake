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
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE qv_warnings)
endfunction()

# qv_add_test(name SOURCES ... DEPS ... [LABELS unit|e2e|tsan ...] [TIMEOUT s])
# One GoogleTest executable; each test case becomes its own CTest test so ctest -j spreads them.
function(qv_add_test name)
  if(NOT QV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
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
  add_executable(${name} ${ARG_SOURCES})
  qv_register_test_labels(${name} ${ARG_LABELS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main qv_warnings Threads::Threads)
  # Engine headers come with the engine libraries a test links, not from here.
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/engine/include ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR})
  # Discovered test cases carry one label (the discovery script flattens lists);
  # a binary labelled "tsan" also runs once whole under that label.
  set(case_labels ${ARG_LABELS})
  list(REMOVE_ITEM case_labels tsan)
  if(NOT case_labels)
    set(case_labels unit)
  endif()
  list(GET case_labels 0 case_label)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    PROPERTIES LABELS ${case_label} TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT QV_SOURCE_DIR=${PROJECT_SOURCE_DIR})
  if("tsan" IN_LIST ARG_LABELS)
    add_test(NAME ${name}.tsan COMMAND ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    set_tests_properties(${name}.tsan PROPERTIES LABELS tsan TIMEOUT 600
      ENVIRONMENT "QV_SOURCE_DIR=${PROJECT_SOURCE_DIR};QV_BINARY_DIR=${PROJECT_BINARY_DIR}")
  endif()
endfunction()

# qv_add_fuzzer(name SOURCE file.cpp DEPS ... [SECONDS n] [CORPUS dir])
# Built only in the fuzz preset; registered as a bounded CTest run labelled "fuzz".
function(qv_add_fuzzer name)
  if(NOT QV_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "SOURCE;SECONDS;CORPUS" "DEPS" ${ARGN})
  if(NOT ARG_SECONDS)
    set(ARG_SECONDS 30)
  endif()
  add_executable(${name} ${ARG_SOURCE})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} qv_warnings)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzzers ${name})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/engine/include)
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus)
  set(seed_args)
  if(ARG_CORPUS)
    set(seed_args ${ARG_CORPUS})
  endif()
  add_test(NAME fuzz.${name}
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1
            $<TARGET_FILE:${name}> -max_total_time=${ARG_SECONDS} -rss_limit_mb=2048 -timeout=10
            -print_final_stats=1 ${work} ${seed_args})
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
