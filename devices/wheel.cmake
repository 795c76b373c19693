# The filter-wheel object: over libTevraFilter, or over the remote device protocol.
target_sources(astrelle_devices PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/Tevra.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Tevra.h
)
target_link_libraries(astrelle_devices PUBLIC TevraFilter astrelle_remote astrelle_support)
