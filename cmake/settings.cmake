# Build settings that differ between a release build and the test/demo build. They reach the code through two
# generated headers, so a reviewer sees every compiled-in endpoint in two short files: build_settings.h holds what
# every build of a version shares, build_variant.h what the build kind changes (included by few files, so the
# test build and the package build compile everything else identically and share a compiler cache).
set(MEROVANE_PRODUCTION_ORIGIN "https://www.merovane.example" CACHE STRING "Production service origin")
set(MEROVANE_DRIVE_UPLOAD_HOST "www.googleapis.com" CACHE STRING "Drive resumable upload host")
set(MEROVANE_CA_BUNDLE "" CACHE STRING "CA bundle path of a packaged build (empty: the system's)")
if(MEROVANE_TEST_ENDPOINTS)
  set(MEROVANE_TEST_ENDPOINTS_VALUE 1)
else()
  set(MEROVANE_TEST_ENDPOINTS_VALUE 0)
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.h.in ${CMAKE_BINARY_DIR}/generated/build_settings.h @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_variant.h.in ${CMAKE_BINARY_DIR}/generated/build_variant.h @ONLY)
