# The page's habits in the real window (window_page_test.cpp): a double click
# on the connect button, Escape in a dialog; the connect button from the
# keyboard and after a dragged press (window_keys_and_clicks_test.cpp). Built
# on the window road's world, so they are added after it.
function(qv_add_window_page)
  if(NOT TARGET qv_window_road_world)
    return()
  endif()
  foreach(test window_page_test window_keys_and_clicks_test)
    add_executable(${test} ${QV_SYSTEM_ROAD_DIR}/${test}.cpp)
    target_include_directories(${test} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
    target_link_libraries(${test} PRIVATE qv_window_road_world GTest::gtest GTest::gtest_main qv_warnings
      Threads::Threads)
    gtest_discover_tests(${test}
      DISCOVERY_MODE PRE_TEST
      PROPERTIES LABELS e2e TIMEOUT 1200 RUN_SERIAL TRUE)
  endforeach()
endfunction()
# Deferred twice, so that it runs after the window road's own deferred call.
function(qv_defer_window_page)
  cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL qv_add_window_page)
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL qv_defer_window_page)
