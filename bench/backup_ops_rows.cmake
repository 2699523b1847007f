# The export's rows phase on the client alone: decode, write and the written-rows dry run.
if(TARGET plumtide::backup)
  add_executable(bench_backup_ops_rows ${CMAKE_CURRENT_LIST_DIR}/backup_ops_rows_bench.cpp)
  target_compile_options(bench_backup_ops_rows PRIVATE ${PLUMTIDE_WARNINGS})
  target_include_directories(bench_backup_ops_rows PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(bench_backup_ops_rows PRIVATE plumtide::backup)
endif()
