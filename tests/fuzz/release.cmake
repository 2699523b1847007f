plumtide_fuzz(fuzz_release_manifest
  SOURCES ${PROJECT_SOURCE_DIR}/tests/release/manifest_fuzz.cpp
  DEPS plumtide_release_core)
