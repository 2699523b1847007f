plumtide_fuzz(fuzz_json SOURCES ${CMAKE_CURRENT_LIST_DIR}/json_fuzz.cpp DEPS plumtide::domain)
