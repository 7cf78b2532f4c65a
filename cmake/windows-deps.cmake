# The libraries of the Windows build: zlib and libgcrypt (with libgpg-error)
# from Debian's mingw-w64 packages, bzip2 and tinyxml2 from the folder
# scripts/build-windows builds them into (KESTRA_WINDOWS_DEPS), GoogleTest
# from the sources Debian ships with it. All static.
set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)
find_package(BZip2 REQUIRED)

find_path(KESTRA_TINYXML2_INCLUDE tinyxml2.h REQUIRED)
find_library(KESTRA_TINYXML2_LIBRARY NAMES libtinyxml2.a tinyxml2 REQUIRED)
add_library(tinyxml2 STATIC IMPORTED GLOBAL)
set_target_properties(tinyxml2 PROPERTIES IMPORTED_LOCATION ${KESTRA_TINYXML2_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${KESTRA_TINYXML2_INCLUDE})

find_library(KESTRA_GCRYPT_LIBRARY NAMES libgcrypt.a REQUIRED)
find_library(KESTRA_GPG_ERROR_LIBRARY NAMES libgpg-error.a REQUIRED)
find_path(KESTRA_GCRYPT_INCLUDE gcrypt.h REQUIRED)
add_library(KestraWin::gcrypt INTERFACE IMPORTED GLOBAL)
set_target_properties(KestraWin::gcrypt PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${KESTRA_GCRYPT_INCLUDE}
  INTERFACE_LINK_LIBRARIES "${KESTRA_GCRYPT_LIBRARY};${KESTRA_GPG_ERROR_LIBRARY};ws2_32")

# Debian's googletest package carries its sources; built here like any other
# part of the tree.
set(KESTRA_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources")
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${KESTRA_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
# (Its CMake files name the targets GTest::gtest, GTest::gtest_main and
# GTest::gmock, as find_package(GTest) does.)
