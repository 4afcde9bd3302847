# The header-only and test libraries, from the build machine's packages or, for a cross build,
# from what the cross environment can use of them.

# nlohmann/json: header-only and the same for every target, but installed beside the build
# machine's own headers, which a cross compiler must never see: it gets a folder of its own that
# holds only a link to the library's headers.
if(CMAKE_CROSSCOMPILING)
  find_path(PELMO_JSON_INCLUDE nlohmann/json.hpp NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  set(view ${CMAKE_BINARY_DIR}/include/json)
  if(NOT IS_SYMLINK ${view}/nlohmann)
    file(MAKE_DIRECTORY ${view})
    file(CREATE_LINK ${PELMO_JSON_INCLUDE}/nlohmann ${view}/nlohmann SYMBOLIC)
  endif()
  add_library(pelmo_json INTERFACE)
  target_include_directories(pelmo_json SYSTEM INTERFACE ${view})
else()
  find_package(nlohmann_json REQUIRED)
  add_library(pelmo_json INTERFACE)
  target_link_libraries(pelmo_json INTERFACE nlohmann_json::nlohmann_json)
endif()

# GoogleTest: the installed one, or for a cross build its sources built with the same compiler
# (Debian's googletest package puts them in /usr/src/googletest).
if(NOT PELMO_TESTS)
  # Nothing to test with.
elseif(CMAKE_CROSSCOMPILING)
  set(PELMO_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest's sources, for a cross build")
  if(NOT EXISTS ${PELMO_GTEST_SOURCE_DIR}/CMakeLists.txt)
    message(FATAL_ERROR "no GoogleTest sources in ${PELMO_GTEST_SOURCE_DIR} (PELMO_GTEST_SOURCE_DIR)")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  # GoogleTest is not held to our warning flags.
  get_directory_property(pelmo_options COMPILE_OPTIONS)
  set_directory_properties(PROPERTIES COMPILE_OPTIONS "")
  add_subdirectory(${PELMO_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  set_directory_properties(PROPERTIES COMPILE_OPTIONS "${pelmo_options}")
  # Recent GoogleTest defines the GTest:: names itself.
  foreach(library gtest gtest_main gmock)
    if(NOT TARGET GTest::${library})
      add_library(GTest::${library} ALIAS ${library})
    endif()
  endforeach()
else()
  find_package(GTest REQUIRED)
endif()
