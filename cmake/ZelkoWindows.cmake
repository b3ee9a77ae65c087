# Dependencies of the Windows cross build (cmake/toolchains/mingw-w64-x86_64.cmake), all from the
# Debian build root: {fmt} header-only, nlohmann-json, GoogleTest compiled from its sources with the
# same compiler, and import libraries for the llama.cpp DLLs (which have no Windows build here) made
# from the .def files in cmake/windows, so that the plug-in compiles and links as it would on Windows.

enable_language(RC)

# Only the needed header folders of the root: /usr/include itself holds the C library of Linux.
set(ZELKO_WINDOWS_HEADERS ${CMAKE_BINARY_DIR}/root-headers)
file(MAKE_DIRECTORY ${ZELKO_WINDOWS_HEADERS})
file(GLOB ZELKO_ROOT_HEADER_ITEMS /usr/include/fmt /usr/include/nlohmann /usr/include/llama*.h
     /usr/include/ggml*.h /usr/include/gguf.h /usr/include/mtmd*.h)
foreach(item ${ZELKO_ROOT_HEADER_ITEMS})
  get_filename_component(name ${item} NAME)
  if(NOT EXISTS ${ZELKO_WINDOWS_HEADERS}/${name})
    file(CREATE_LINK ${item} ${ZELKO_WINDOWS_HEADERS}/${name} SYMBOLIC)
  endif()
endforeach()

add_library(fmt::fmt INTERFACE IMPORTED)
set_target_properties(fmt::fmt PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${ZELKO_WINDOWS_HEADERS}
  INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${ZELKO_WINDOWS_HEADERS})

# GoogleTest as static libraries of this build (GTest::gtest, GTest::gmock, GTest::gtest_main).
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)

# Import libraries: <name>.def lists exactly the functions the project calls from <name>.dll.
set(ZELKO_IMPORT_DIR ${CMAKE_BINARY_DIR}/import)
file(MAKE_DIRECTORY ${ZELKO_IMPORT_DIR})
foreach(dll llama ggml ggml-base mtmd)
  set(def ${CMAKE_CURRENT_LIST_DIR}/windows/${dll}.def)
  set(implib ${ZELKO_IMPORT_DIR}/lib${dll}.dll.a)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${def})
  execute_process(COMMAND ${CMAKE_DLLTOOL} --input-def ${def} --dllname ${dll}.dll --output-lib ${implib}
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "dlltool could not make ${implib} from ${def}")
  endif()
  add_library(${dll} SHARED IMPORTED GLOBAL)
  set_target_properties(${dll} PROPERTIES
    IMPORTED_IMPLIB ${implib}
    IMPORTED_LOCATION ${ZELKO_IMPORT_DIR}/${dll}.dll
    INTERFACE_INCLUDE_DIRECTORIES ${ZELKO_WINDOWS_HEADERS})
endforeach()

# The compiler's own DLLs go beside the programs, as an application ships them.
foreach(dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll} OUTPUT_VARIABLE file
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${file}" OR NOT EXISTS "${file}")
    message(FATAL_ERROR "cannot find ${dll} of ${CMAKE_CXX_COMPILER}")
  endif()
  file(COPY ${file} DESTINATION ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
  list(APPEND ZELKO_MINGW_RUNTIME_DLLS ${file})
endforeach()

# Tests run the programs through Wine, with a prefix of their own in the build folder.
set(ZELKO_WINE_PREFIX ${CMAKE_BINARY_DIR}/wine-prefix)
configure_file(${CMAKE_CURRENT_LIST_DIR}/windows/wine-run.sh.in ${CMAKE_BINARY_DIR}/wine-run @ONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run)
