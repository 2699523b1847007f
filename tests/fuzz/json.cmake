plumtide_fuzz(fuzz_json SOURCES ${CMAKE_CURRENT_LIST_DIR}/json_fuzz.cpp DEPS plumtide::domain)
plumtide_fuzz(fuzz_json_reader SOURCES ${CMAKE_CURRENT_LIST_DIR}/json_reader_fuzz.cpp DEPS plumtide::base)
