add_executable(canonical_bench ${CMAKE_CURRENT_LIST_DIR}/canonical_bench.cpp)
target_compile_options(canonical_bench PRIVATE ${PLUMTIDE_WARNINGS})
target_link_libraries(canonical_bench PRIVATE plumtide::domain benchmark::benchmark)
