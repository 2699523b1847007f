find_package(ZLIB REQUIRED)
plumtide_fuzz(fuzz_archive_reader SOURCES ${CMAKE_CURRENT_LIST_DIR}/archive_reader_fuzz.cpp
  DEPS plumtide::backup PkgConfig::MINIZIP ZLIB::ZLIB)
plumtide_fuzz(fuzz_row_decoder SOURCES ${CMAKE_CURRENT_LIST_DIR}/row_decoder_fuzz.cpp DEPS plumtide::backup)
