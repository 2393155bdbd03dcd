# Schema files are compiled once into qorv_proto; everything else links it.
# Imports are written from the repository root ("fs/proto/common.proto"), and
# the generated headers land under the build root at the same relative path
# ("fs/proto/common.pb.h"). Hand-written helpers in fs/proto/*.cc join them.
file(GLOB QORV_PROTOS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fs/proto/*.proto ${CMAKE_SOURCE_DIR}/fs/rpc/*.proto)
file(GLOB QORV_PROTO_HELPERS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fs/proto/*.cc)
list(FILTER QORV_PROTO_HELPERS EXCLUDE REGEX "_main\\.cc$")

add_library(qorv_proto STATIC ${QORV_PROTOS} ${QORV_PROTO_HELPERS})
protobuf_generate(TARGET qorv_proto LANGUAGE cpp
  IMPORT_DIRS ${CMAKE_SOURCE_DIR}
  PROTOC_OUT_DIR ${CMAKE_BINARY_DIR}
  OUT_VAR QORV_PROTO_GENERATED)
target_include_directories(qorv_proto PUBLIC ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
target_link_libraries(qorv_proto PUBLIC protobuf::libprotobuf-lite)
# Generated code is not ours to warn about; the helpers keep the warnings.
set_source_files_properties(${QORV_PROTO_GENERATED} PROPERTIES COMPILE_OPTIONS -w)
