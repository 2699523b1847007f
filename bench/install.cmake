# Requests per install through the real client against the API emulator, fresh and continued
# after a crash at each journal save, beside the list of calls the install's steps make.
if(TARGET plumtide::fakeaccount AND TARGET plumtide::cfemu AND TARGET plumtide_release_fixture)
  add_executable(install_bench ${CMAKE_CURRENT_LIST_DIR}/install_bench.cpp)
  target_compile_options(install_bench PRIVATE ${PLUMTIDE_WARNINGS})
  target_include_directories(install_bench PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(install_bench PRIVATE plumtide::deployment plumtide::fakeaccount plumtide::cfemu
    plumtide_release_fixture benchmark::benchmark)
endif()
