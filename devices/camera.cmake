# The camera object and its links: over the camera SDK (libKolviCamera2, found beside the
# executable) and over the remote protocol client.
target_sources(astrelle_devices PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/BayerMosaic.cpp
  ${CMAKE_CURRENT_LIST_DIR}/BayerMosaic.h
  ${CMAKE_CURRENT_LIST_DIR}/CameraLink.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CameraLink.h
  ${CMAKE_CURRENT_LIST_DIR}/Kolvi.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Kolvi.h
  ${CMAKE_CURRENT_LIST_DIR}/KolviCamera2.h
  ${CMAKE_CURRENT_LIST_DIR}/OrvikCameraLink.cpp
  ${CMAKE_CURRENT_LIST_DIR}/OrvikCameraLink.h
  ${CMAKE_CURRENT_LIST_DIR}/SdkCameraLink.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SdkCameraLink.h)
target_link_libraries(astrelle_devices PUBLIC KolviCamera2 astrelle_remote astrelle_support)
