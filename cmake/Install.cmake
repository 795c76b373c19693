# Installation (cmake --install) and the Debian packages (cpack -G DEB, see scripts/package).
#
# Three components, one Debian package each:
#   astrelle   the program, orvik-server, libTevraFilter with its header and pkg-config file,
#              the default filters.xml, the desktop entry and icon, the wheel's udev rule;
#   camerasim  our simulated camera SDK libKolviCamera2.so and kolvi-snapshot. Optional and
#              only suggested, so that a machine with the maker's library never gets ours
#              in its place;
#   wheelsim   the simulated USB bus for filter wheels (loaded with LD_PRELOAD for demos);
#   indi       the INDI drivers indi_kolvi_ccd and indi_tevra_wheel with their XML
#              description, where indiserver and INDI clients look for them.
include(GNUInstallDirs)

set(_pkg_src ${PROJECT_SOURCE_DIR}/packaging)
set(_pkg_bin ${PROJECT_BINARY_DIR}/packaging)
set(ASTRELLE_DOC_INSTALL_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/astrelle)
set(ASTRELLE_UDEV_RULES_DIR "lib/udev/rules.d" CACHE STRING
    "udev rules folder, relative to the install prefix")

# --- The programs -------------------------------------------------------------------------
install(TARGETS astrelle RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT astrelle)
# Found by YresourcePath as <bindir>/../share/astrelle.
install(FILES ${PROJECT_SOURCE_DIR}/app/resources/filters.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/astrelle COMPONENT astrelle)

configure_file(${_pkg_src}/astrelle.desktop.in ${_pkg_bin}/${ASTRELLE_BUNDLE_ID}.desktop @ONLY)
install(FILES ${_pkg_bin}/${ASTRELLE_BUNDLE_ID}.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT astrelle)
install(FILES ${_pkg_src}/astrelle.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        RENAME ${ASTRELLE_BUNDLE_ID}.svg COMPONENT astrelle)

# Outside /usr the libraries are not on the loader's default path.
set_property(TARGET orvik-server APPEND PROPERTY INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
install(TARGETS orvik-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT astrelle)

# --- The filter-wheel library, its header, pkg-config file and udev rule -------------------
# A relative header path would be taken from this folder, not the library's.
set_property(TARGET TevraFilter PROPERTY
             PUBLIC_HEADER ${PROJECT_SOURCE_DIR}/libTevraFilter/include/TevraFilter.h)
install(TARGETS TevraFilter
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT astrelle NAMELINK_COMPONENT astrelle
        PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT astrelle)

get_target_property(TEVRA_LIBRARY_VERSION TevraFilter VERSION)
configure_file(${_pkg_src}/TevraFilter.pc.in ${_pkg_bin}/TevraFilter.pc @ONLY)
install(FILES ${_pkg_bin}/TevraFilter.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT astrelle)

# udev wants the ids as four lower-case hex digits. The product id is the one the library
# enumerates, read from its public header.
math(EXPR _vendor "${TEVRA_USB_VENDOR_ID}" OUTPUT_FORMAT HEXADECIMAL)
file(STRINGS ${PROJECT_SOURCE_DIR}/libTevraFilter/include/TevraFilter.h _product_line
     REGEX "^#define[ \t]+TEVRA_PRODUCT_ID[ \t]+0x[0-9A-Fa-f]+")
if(NOT _product_line)
  message(FATAL_ERROR "TEVRA_PRODUCT_ID not found in TevraFilter.h: the udev rule needs it")
endif()
string(REGEX REPLACE ".*(0x[0-9A-Fa-f]+).*" "\\1" _product "${_product_line}")
math(EXPR _product "${_product}" OUTPUT_FORMAT HEXADECIMAL)
foreach(_id _vendor _product)
  string(REGEX REPLACE "^0x" "" ${_id} "${${_id}}")
  string(TOLOWER "${${_id}}" ${_id})
  string(LENGTH "${${_id}}" _len)
  if(_len GREATER 4)
    message(FATAL_ERROR "USB id ${${_id}} has more than four hex digits")
  endif()
  while(_len LESS 4)
    string(PREPEND ${_id} "0")
    math(EXPR _len "${_len} + 1")
  endwhile()
endforeach()
set(TEVRA_UDEV_VENDOR ${_vendor})
set(TEVRA_UDEV_PRODUCT ${_product})
configure_file(${_pkg_src}/tevra-wheel.rules.in ${_pkg_bin}/70-tevra-filter-wheel.rules @ONLY)
install(FILES ${_pkg_bin}/70-tevra-filter-wheel.rules
        DESTINATION ${ASTRELLE_UDEV_RULES_DIR} COMPONENT astrelle)

# --- The INDI drivers ----------------------------------------------------------------------
# indiserver starts drivers by name from the PATH; clients list the drivers of every XML
# file in INDI's data folder.
set(ASTRELLE_INDI_DATA_DIR ${CMAKE_INSTALL_DATADIR}/indi CACHE STRING
    "Folder of INDI driver descriptions, relative to the install prefix")
if(TARGET indi_kolvi_ccd AND TARGET indi_tevra_wheel)
  install(TARGETS indi_kolvi_ccd indi_tevra_wheel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
          COMPONENT indi)
  install(FILES ${PROJECT_SOURCE_DIR}/indi/indi_astrelle.xml
          DESTINATION ${ASTRELLE_INDI_DATA_DIR} COMPONENT indi)
endif()

# --- Documentation --------------------------------------------------------------------------
file(GLOB _docs ${PROJECT_SOURCE_DIR}/docs/*.md)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${_docs}
        DESTINATION ${ASTRELLE_DOC_INSTALL_DIR} COMPONENT astrelle)

# --- The simulated devices -------------------------------------------------------------------
# Where the loader finds it, as it would find the maker's library.
install(TARGETS KolviCamera2 LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT camerasim)
install(TARGETS kolvi-snapshot RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT camerasim)
# Off the loader's path: it is only ever preloaded by hand.
install(TARGETS hidapi-tevrasim
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/astrelle COMPONENT wheelsim)

# --- The Debian packages ----------------------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME astrelle)
set(CPACK_PACKAGE_VENDOR "Astrelle")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Astrelle maintainers <maintainers@astrelle.org>")
# No CPACK_PACKAGE_DESCRIPTION_SUMMARY: each package's synopsis is the first line of its
# own description below.
# The package installs exactly where the build was configured to (scripts/package: /usr),
# so that the pkg-config file and the programs' search paths agree with it.
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL astrelle camerasim wheelsim)
if(TARGET indi_kolvi_ccd AND TARGET indi_tevra_wheel)
  list(APPEND CPACK_COMPONENTS_ALL indi)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://astrelle.org")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# The camera SDK is linked but comes from another package (ours or the maker's): let
# dpkg-shlibdeps find it in the build without making it a dependency.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/bin)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(CPACK_DEBIAN_ASTRELLE_PACKAGE_NAME astrelle)
set(CPACK_DEBIAN_ASTRELLE_PACKAGE_SUGGESTS "astrelle-camera-sim, astrelle-wheel-sim")
set(CPACK_DEBIAN_ASTRELLE_PACKAGE_CONTROL_EXTRA ${_pkg_src}/postinst ${_pkg_src}/postrm)
set(CPACK_DEBIAN_ASTRELLE_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_ASTRELLE_DESCRIPTION
    "astronomical camera and filter wheel control
Astrelle runs a cooled Kolvi astronomical camera and a Tevra USB filter wheel:
single exposures and live video with an auto-stretched display and reticle,
numbered FITS files, filters by name and sensor temperature control, with the
devices attached locally or served over TCP by orvik-server (included).
.
It needs the camera maker's SDK libKolviCamera2.so, or the simulated one in
astrelle-camera-sim. Also contains libTevraFilter, its header and pkg-config file.")

set(CPACK_DEBIAN_CAMERASIM_PACKAGE_NAME astrelle-camera-sim)
set(CPACK_DEBIAN_CAMERASIM_DESCRIPTION
    "simulated Kolvi camera SDK for Astrelle
A stand-in for the camera maker's libKolviCamera2.so with the same binary
interface: a star field with noise, cooling and video, so that Astrelle and
orvik-server run without a camera. Do not install it beside the maker's library.")

set(CPACK_DEBIAN_WHEELSIM_PACKAGE_NAME astrelle-wheel-sim)
set(CPACK_COMPONENT_WHEELSIM_DEPENDS astrelle)
set(CPACK_DEBIAN_WHEELSIM_DESCRIPTION
    "simulated Tevra filter wheels for Astrelle
A stand-in for hidapi that simulates Tevra filter wheels on the USB bus, for
demonstrations and tests. It is used only when preloaded:
LD_PRELOAD=${CMAKE_INSTALL_FULL_LIBDIR}/astrelle/libhidapi-tevrasim.so astrelle")

set(CPACK_DEBIAN_INDI_PACKAGE_NAME astrelle-indi)
# The wheel driver uses libTevraFilter and the default filter names from the main package.
set(CPACK_COMPONENT_INDI_DEPENDS astrelle)
set(CPACK_DEBIAN_INDI_PACKAGE_SUGGESTS "indi-bin, astrelle-camera-sim, astrelle-wheel-sim")
set(CPACK_DEBIAN_INDI_DESCRIPTION
    "INDI drivers for the Kolvi camera and Tevra filter wheels
indi_kolvi_ccd and indi_tevra_wheel run the camera and the filter wheels under
indiserver, for every INDI client (KStars/Ekos, CCDciel, PHD2, ...), on this
computer or across the network. They use the same camera and wheel code as
Astrelle. Start them with: indiserver indi_kolvi_ccd indi_tevra_wheel")

include(CPack)
