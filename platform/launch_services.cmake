# The application that the launcher tests start: it registers like an SDK
# application and then waits to be killed.
add_executable(trvk_launch_test_app launch_services_test_app.cpp)
target_link_libraries(trvk_launch_test_app PRIVATE trvk_pf_process)
if(TARGET trvk_pf_launch_tests)
  target_compile_definitions(trvk_pf_launch_tests PRIVATE
    TRVK_LAUNCH_TEST_APP="$<TARGET_FILE:trvk_launch_test_app>")
  add_dependencies(trvk_pf_launch_tests trvk_launch_test_app)
endif()
