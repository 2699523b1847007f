# LoadEmbedded of the release built into the program: signature, strict decode, checks, digests.
if(TARGET plumtide::release)
  add_executable(bench_release ${CMAKE_CURRENT_LIST_DIR}/release_bench.cpp)
  target_compile_options(bench_release PRIVATE ${PLUMTIDE_WARNINGS})
  target_link_libraries(bench_release PRIVATE plumtide::release plumtide_release_fixture benchmark::benchmark)
endif()
