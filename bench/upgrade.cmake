# Requests per upgrade through the real client against the API emulator, for the script upload
# and the version publish, beside the list of calls each way makes.
if(TARGET plumtide::cfemu AND TARGET plumtide_release_fixture)
  add_executable(upgrade_bench ${CMAKE_CURRENT_LIST_DIR}/upgrade_bench.cpp)
  target_compile_options(upgrade_bench PRIVATE ${PLUMTIDE_WARNINGS})
  target_include_directories(upgrade_bench PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(upgrade_bench PRIVATE plumtide::deployment plumtide::cfemu plumtide_release_fixture
    benchmark::benchmark)
endif()
