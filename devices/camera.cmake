# The camera object: the local path calls the camera SDK (libKolviCamera2, found beside
# the executable), the remote path goes through the protocol client.
target_sources(astrelle_devices PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/Kolvi.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Kolvi.h
  ${CMAKE_CURRENT_LIST_DIR}/KolviCamera2.h)
target_link_libraries(astrelle_devices PUBLIC KolviCamera2 astrelle_remote astrelle_support)
