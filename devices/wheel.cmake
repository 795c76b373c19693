# The filter-wheel object and its links: over libTevraFilter, or over the remote device
# protocol.
target_sources(astrelle_devices PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/LibraryWheelLink.cpp
  ${CMAKE_CURRENT_LIST_DIR}/LibraryWheelLink.h
  ${CMAKE_CURRENT_LIST_DIR}/OrvikWheelLink.cpp
  ${CMAKE_CURRENT_LIST_DIR}/OrvikWheelLink.h
  ${CMAKE_CURRENT_LIST_DIR}/Tevra.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Tevra.h
  ${CMAKE_CURRENT_LIST_DIR}/WheelLink.cpp
  ${CMAKE_CURRENT_LIST_DIR}/WheelLink.h
)
target_link_libraries(astrelle_devices PUBLIC TevraFilter astrelle_remote astrelle_support)
