# The failures a user meets, in the real window: servers unreachable, the
# daemon not installed (a stand-in pkexec and the real installer), the daemon
# killed while connected, the session rejected by the service. Built on the
# window road's world, so it is added after it.
function(qv_add_window_failures)
  if(NOT (TARGET qv_window_road_world AND TARGET quorvelin-helper AND TARGET quorcore))
    return()
  endif()
  set(dir ${QV_SYSTEM_ROAD_DIR})
  add_executable(window_failures_test ${dir}/failures_test.cpp)
  target_include_directories(window_failures_test PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(window_failures_test PRIVATE qv_window_road_world GTest::gtest GTest::gtest_main qv_warnings
    Threads::Threads)
  # The helper as the package ships it, when that copy is made; else the built one.
  set(installable_helper $<TARGET_FILE:quorvelin-helper>)
  if(TARGET quorvelin-helper-dist)
    set(installable_helper ${QV_HELPER_DIST_BINARY_DIR}/quorvelin-helper)
    add_dependencies(window_failures_test quorvelin-helper-dist)
  endif()
  target_compile_definitions(window_failures_test PRIVATE
    QV_INSTALLABLE_HELPER="${installable_helper}"
    QV_ENGINE_LIBRARY="$<TARGET_SONAME_FILE:quorcore>"
    QV_HELPER_DIST_DIR="${PROJECT_SOURCE_DIR}/helper/dist")
  gtest_discover_tests(window_failures_test
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT ${QV_TEST_DISCOVERY_TIMEOUT}
    PROPERTIES LABELS e2e TIMEOUT 1200 RUN_SERIAL TRUE FIXTURES_REQUIRED qv_leftovers)
endfunction()
# Deferred twice, so that it runs after the window road's own deferred call.
function(qv_defer_window_failures)
  cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL qv_add_window_failures)
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL qv_defer_window_failures)
