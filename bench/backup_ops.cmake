# Export and restore through the bot in workerd on loopback, beside curl downloading the same
# objects from the same bot (bench/backup_ops_vs_curl.sh runs it at 100 MiB and at 1 GiB).
if(PLUMTIDE_RELEASE_BUNDLE AND TARGET plumtide::workerdhost AND TARGET plumtide::backup)
  add_executable(bench_backup_ops ${CMAKE_CURRENT_LIST_DIR}/backup_ops_bench.cpp)
  target_compile_options(bench_backup_ops PRIVATE ${PLUMTIDE_WARNINGS})
  target_include_directories(bench_backup_ops PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(bench_backup_ops PRIVATE plumtide::backup plumtide::deployment plumtide::cloudflare
    plumtide::release plumtide::modelcatalog plumtide::workerdhost plumtide::cfemu plumtide::test_harness_threads
    plumtide::test_keychain)
endif()
