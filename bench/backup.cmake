# The backup archive at full size: write and read back 2 GiB of objects and a million rows
# (bench/backup_vs_zip.sh runs it next to zip -1 on the same bytes).
if(TARGET plumtide::backup)
  add_executable(bench_backup ${CMAKE_CURRENT_LIST_DIR}/backup_bench.cpp)
  target_compile_options(bench_backup PRIVATE ${PLUMTIDE_WARNINGS})
  target_link_libraries(bench_backup PRIVATE plumtide::backup)
endif()

# What hostile pages and archives cost: memory of a page of tiny rows and of many keys, and the
# dry run's disk for rows that explain little of their database.
if(TARGET plumtide::backup)
  add_executable(bench_backup_hostile ${CMAKE_CURRENT_LIST_DIR}/backup_hostile_bench.cpp)
  target_compile_options(bench_backup_hostile PRIVATE ${PLUMTIDE_WARNINGS})
  target_link_libraries(bench_backup_hostile PRIVATE plumtide::backup)
endif()
