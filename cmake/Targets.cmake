# One library per layer; sources are picked up by directory so new files need no edit here.
#   qorv_proto   fs/proto, fs/rpc/*.proto          generated message classes
#   qorv_common  fs/common, fs/rpc/dispatch*, fs/nfsd/log, baseutils/src/cc
#   qorv_rpc     fs/rpc, fs/server/common          the RPC runtime
#   qorv_nfsd    fs/nfsd                           the NFS server
# Files named *_main.cc are program entry points and stay out of the libraries.

function(qorv_collect out)
  set(all)
  foreach(dir IN LISTS ARGN)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cc ${CMAKE_SOURCE_DIR}/${dir}/*.c)
    list(APPEND all ${found})
  endforeach()
  list(FILTER all EXCLUDE REGEX "_main\\.cc$")
  set(${out} ${all} PARENT_SCOPE)
endfunction()

# A layer with no sources yet is an interface library so that dependents still link.
function(qorv_layer name)
  cmake_parse_arguments(L "" "" "SOURCES;DEPS" ${ARGN})
  if(L_SOURCES)
    add_library(${name} STATIC ${L_SOURCES})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
    target_link_libraries(${name} PUBLIC ${L_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
    target_link_libraries(${name} INTERFACE ${L_DEPS})
  endif()
endfunction()

include(cmake/Proto.cmake)
include(cmake/FileIds.cmake)
include(cmake/BuildVersion.cmake)

qorv_collect(COMMON_SRCS fs/common fs/rpc/dispatch fs/rpc/dispatchThr fs/nfsd/log baseutils/src/cc)
qorv_layer(qorv_common SOURCES ${COMMON_SRCS}
  DEPS qorv_proto PkgConfig::CRYPTOPP PkgConfig::LZ4 PkgConfig::ZLIB Threads::Threads)

file(GLOB RPC_TOP CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fs/rpc/*.cc)
list(FILTER RPC_TOP EXCLUDE REGEX "_main\\.cc$")
qorv_collect(SLAB_SRCS fs/server/common)
qorv_layer(qorv_rpc SOURCES ${RPC_TOP} ${SLAB_SRCS} DEPS qorv_common PkgConfig::TIRPC)

qorv_collect(NFSD_SRCS fs/nfsd)
list(FILTER NFSD_SRCS EXCLUDE REGEX "/fs/nfsd/log/")
qorv_layer(qorv_nfsd SOURCES ${NFSD_SRCS} DEPS qorv_rpc PkgConfig::TIRPC)

# Programs link tcmalloc; sanitizer builds keep the sanitizer's allocator.
function(qorv_program name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE qorv_nfsd)
  if(NOT QORV_SANITIZE)
    target_link_libraries(${name} PRIVATE PkgConfig::TCMALLOC)
  endif()
endfunction()

include(cmake/Programs.cmake)
