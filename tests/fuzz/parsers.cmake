plumtide_fuzz(fuzz_api_answers SOURCES ${CMAKE_CURRENT_LIST_DIR}/answers_fuzz.cpp
  DEPS plumtide::cloudflare plumtide::netproxy)
plumtide_fuzz(fuzz_config SOURCES ${CMAKE_CURRENT_LIST_DIR}/config_fuzz.cpp DEPS plumtide::config plumtide::modelcatalog)
