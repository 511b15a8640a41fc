# Header check: every header of src/ compiled alone, as the first and only
# include of a file, so that a header which forgets an include fails even where
# its includers happen to include the missing header first. Built by
# `make check-headers`; incremental and cached like any other object.
option(KELVORA_CHECK_HEADERS "Compile every header of src/ on its own" OFF)
if(NOT KELVORA_CHECK_HEADERS)
  return()
endif()

file(GLOB_RECURSE _kv_headers CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/src/*.h)
set(_kv_units)
foreach(header ${_kv_headers})
  set(unit ${CMAKE_BINARY_DIR}/header_check/${header}.cpp)
  file(CONFIGURE OUTPUT ${unit} CONTENT "#include \"${header}\"\n" @ONLY)
  list(APPEND _kv_units ${unit})
endforeach()

if(_kv_units)
  add_library(kelvora_header_check OBJECT ${_kv_units})
  # The include paths and definitions of every library.
  foreach(lib core connector connector_http protocol dataset mcap sql python)
    if(TARGET kelvora_${lib})
      target_link_libraries(kelvora_header_check PRIVATE kelvora_${lib})
    endif()
  endforeach()
  # Only the parse matters: no optimisation, no debug information.
  target_compile_options(kelvora_header_check PRIVATE ${KELVORA_WARNINGS} -O0 -g0)
endif()
