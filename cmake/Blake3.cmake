# BLAKE3 from the official C sources shipped by Debian's librust-blake3-dev.
file(GLOB KELVORA_BLAKE3_DIRS LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
list(SORT KELVORA_BLAKE3_DIRS)
list(LENGTH KELVORA_BLAKE3_DIRS _kv_b3_count)
if(_kv_b3_count EQUAL 0)
  message(FATAL_ERROR "BLAKE3 C sources not found; run scripts/install-deps.sh (package librust-blake3-dev)")
endif()
list(GET KELVORA_BLAKE3_DIRS -1 KELVORA_BLAKE3_DIR)
message(STATUS "BLAKE3 C sources: ${KELVORA_BLAKE3_DIR}")

set(_kv_b3_sources
  ${KELVORA_BLAKE3_DIR}/blake3.c
  ${KELVORA_BLAKE3_DIR}/blake3_dispatch.c
  ${KELVORA_BLAKE3_DIR}/blake3_portable.c)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64|amd64")
  list(APPEND _kv_b3_sources
    ${KELVORA_BLAKE3_DIR}/blake3_sse2_x86-64_unix.S
    ${KELVORA_BLAKE3_DIR}/blake3_sse41_x86-64_unix.S
    ${KELVORA_BLAKE3_DIR}/blake3_avx2_x86-64_unix.S
    ${KELVORA_BLAKE3_DIR}/blake3_avx512_x86-64_unix.S)
  set(_kv_b3_defs)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "aarch64|arm64")
  list(APPEND _kv_b3_sources ${KELVORA_BLAKE3_DIR}/blake3_neon.c)
  set(_kv_b3_defs BLAKE3_USE_NEON=1)
else()
  set(_kv_b3_defs BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2 BLAKE3_NO_AVX512)
endif()

add_library(kelvora_blake3 STATIC ${_kv_b3_sources})
target_compile_definitions(kelvora_blake3 PRIVATE ${_kv_b3_defs})
# blake3.h and blake3_impl.h (the compression function) stay reachable for users.
target_include_directories(kelvora_blake3 SYSTEM PUBLIC ${KELVORA_BLAKE3_DIR})
target_compile_options(kelvora_blake3 PRIVATE -O3)
