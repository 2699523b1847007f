plumtide_fuzz(fuzz_plaintext_scanner SOURCES ${CMAKE_CURRENT_LIST_DIR}/scanner_fuzz.cpp
  DEPS plumtide::deployment PkgConfig::RE2)
