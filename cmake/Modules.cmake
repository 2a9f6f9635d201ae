# Adds every directory below `root` (one or two levels deep) that holds a CMakeLists.txt.
# Module CMakeLists files never add subdirectories themselves.
function(tallyvet_add_module_dirs root)
  set(base "${CMAKE_CURRENT_SOURCE_DIR}/${root}")
  if(NOT IS_DIRECTORY "${base}")
    return()
  endif()
  file(GLOB_RECURSE lists CONFIGURE_DEPENDS RELATIVE "${base}" "${base}/CMakeLists.txt"
       "${base}/*/CMakeLists.txt")
  list(SORT lists)
  foreach(l IN LISTS lists)
    get_filename_component(dir "${l}" DIRECTORY)
    if(dir STREQUAL "")
      continue()
    endif()
    # Node packages and build trees are not modules.
    if(dir MATCHES "node_modules")
      continue()
    endif()
    add_subdirectory("${base}/${dir}" "${CMAKE_CURRENT_BINARY_DIR}/${root}/${dir}")
  endforeach()
endfunction()

# A library of the project: tallyvet_library(NAME SOURCES ... DEPS ...).
function(tallyvet_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(${name} PUBLIC ${A_DEPS})
endfunction()

# A GoogleTest executable whose cases become CTest tests labelled `unit` (and any LABELS given).
function(tallyvet_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/src" "${PROJECT_SOURCE_DIR}/tests")
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    TALLYVET_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    TALLYVET_SHARED_DIR="${PROJECT_SOURCE_DIR}/../shared")
  set(labels unit ${A_LABELS})
  # Test names are what the suites call them; a parameter's printed value would put raw struct
  # bytes (addresses among them) into the names CTest shows.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES PROPERTIES LABELS "${labels}")
endfunction()
