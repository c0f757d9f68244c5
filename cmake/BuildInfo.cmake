# Generates buildinfo.cpp at every build (rewritten only when its content
# changes) with the version, the short commit and the version-control facts.
set(TOVEK_BUILDINFO_CPP ${CMAKE_BINARY_DIR}/generated/buildinfo.cpp)
add_custom_target(tovek_buildinfo_stamp
  COMMAND ${CMAKE_COMMAND}
    -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
    -DOUTPUT=${TOVEK_BUILDINFO_CPP}
    -DVERSION=${TOVEK_VERSION}
    -DCOMPILER=${CMAKE_CXX_COMPILER_ID}-${CMAKE_CXX_COMPILER_VERSION}
    -P ${CMAKE_SOURCE_DIR}/cmake/StampBuildInfo.cmake
  BYPRODUCTS ${TOVEK_BUILDINFO_CPP}
  COMMENT "Stamping build information")
