# Merge and validation of a large configuration.
add_executable(config_bench ${CMAKE_CURRENT_LIST_DIR}/config_bench.cpp)
target_include_directories(config_bench PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(config_bench PRIVATE plumtide::config benchmark::benchmark benchmark::benchmark_main)
