# 1,000 sequential GetJSON calls against the loopback Cloudflare API emulator, next to the same
# 1,000 requests made by one curl command line over one connection.
add_executable(bench_cloudflare ${CMAKE_CURRENT_LIST_DIR}/cloudflare_bench.cpp)
target_include_directories(bench_cloudflare PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(bench_cloudflare PRIVATE plumtide::cloudflare plumtide::cfemu benchmark::benchmark)
