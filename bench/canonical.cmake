add_executable(canonical_bench ${CMAKE_CURRENT_LIST_DIR}/canonical_bench.cpp)
target_compile_options(canonical_bench PRIVATE ${PLUMTIDE_WARNINGS})
# simdjson and Boost.JSON are the references the benchmark measures against; the program itself
# does not use them.
find_package(simdjson REQUIRED)
target_link_libraries(canonical_bench PRIVATE plumtide::domain benchmark::benchmark Boost::json simdjson::simdjson)
