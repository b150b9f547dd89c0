# The page's habits in the real window (window_page_test.cpp): a double click
# on the connect button, Escape in a dialog. Built on the window road's world,
# so it is added after it.
function(qv_add_window_page)
  if(NOT TARGET qv_window_road_world)
    return()
  endif()
  add_executable(window_page_test ${QV_SYSTEM_ROAD_DIR}/window_page_test.cpp)
  target_include_directories(window_page_test PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(window_page_test PRIVATE qv_window_road_world GTest::gtest GTest::gtest_main qv_warnings
    Threads::Threads)
  gtest_discover_tests(window_page_test
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS e2e TIMEOUT 1200 RUN_SERIAL TRUE)
endfunction()
# Deferred twice, so that it runs after the window road's own deferred call.
function(qv_defer_window_page)
  cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL qv_add_window_page)
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL qv_defer_window_page)
