plumtide_fuzz(fuzz_channel_event
  SOURCES ${PROJECT_SOURCE_DIR}/tests/cloudflare/channel_event_fuzz.cpp
  DEPS plumtide::cloudflare)
