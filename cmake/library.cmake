# qel_add_library(<target> <export name> <source>...): a static library of the package. Its users
# compile as C++23 at least and see the public headers of include/ (installed with the package);
# the internal headers of src/ are visible to the library itself only.
function(qel_add_library target export_name)
  add_library(${target} STATIC ${ARGN})
  add_library(qel::${export_name} ALIAS ${target})
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${export_name} CXX_EXTENSIONS OFF)
  target_compile_features(${target} PUBLIC cxx_std_23)
  target_include_directories(
    ${target}
    PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
           $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/include>
           $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>
    PRIVATE ${PROJECT_SOURCE_DIR}/src)
  qel_set_warnings(${target})
endfunction()
