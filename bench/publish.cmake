# The publish service's preview and apply over the fake account and over the real client
# against the API emulator (journal on disk, real credential
# store over the in-memory keychain), with account calls and journal saves per apply as counters.
if(TARGET plumtide::fakeaccount AND TARGET plumtide::test_keychain AND TARGET plumtide::cfemu
   AND TARGET plumtide_release_fixture)
  add_executable(publish_bench ${CMAKE_CURRENT_LIST_DIR}/publish_bench.cpp)
  target_compile_options(publish_bench PRIVATE ${PLUMTIDE_WARNINGS})
  target_include_directories(publish_bench PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(publish_bench PRIVATE plumtide::deployment plumtide::fakeaccount
    plumtide::test_keychain plumtide::cfemu plumtide_release_fixture benchmark::benchmark)
endif()
