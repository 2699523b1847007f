# Exports and restores one after another in one process against the scripted administration
# server: the process's memory from run to run, and the restore's time with many small objects.
if(TARGET plumtide::backup AND TARGET plumtide::adminemu AND TARGET plumtide::fakeaccount)
  add_executable(bench_backup_runs ${CMAKE_CURRENT_LIST_DIR}/backup_runs_bench.cpp)
  target_compile_options(bench_backup_runs PRIVATE ${PLUMTIDE_WARNINGS})
  target_include_directories(bench_backup_runs PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests
    ${PROJECT_SOURCE_DIR}/tests/backup)
  target_link_libraries(bench_backup_runs PRIVATE plumtide::backup plumtide::adminemu plumtide::fakeaccount
    plumtide::test_keychain plumtide::modelcatalog GTest::gtest Threads::Threads)
endif()
