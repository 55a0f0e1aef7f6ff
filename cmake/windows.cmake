# Libraries of the Windows build, in place of the find_package calls of a
# native build: Boost's headers from the build machine (JSON and URL compiled
# into the program), OpenSSL and RE2 as scripts/windows-deps.sh built them.
# Everything links statically, so the program imports only system DLLs.
set(VANTOREL_WINDOWS_DEPS "" CACHE PATH "the folder that scripts/windows-deps.sh prints")
if(NOT EXISTS "${VANTOREL_WINDOWS_DEPS}/lib/libssl.a")
  message(FATAL_ERROR "set VANTOREL_WINDOWS_DEPS to the output of scripts/windows-deps.sh")
endif()
set(deps ${VANTOREL_WINDOWS_DEPS})

# Windows 10 and later; no min/max macros from windows.h.
add_compile_definitions(_WIN32_WINNT=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN)
# Asio's own threads are POSIX threads (winpthreads, which this compiler's
# std::thread runs on) in every file. Left to itself Asio takes them in a
# file where a standard thread header (and with it pthread.h) came before
# Asio's first header, and Windows threads in the others: one program then
# had two thread types of Asio's, and the linker kept one file's inline
# functions for objects another file had made (an io_context joined its
# timer thread, made as a Windows thread, as a POSIX one, and crashed).
add_compile_definitions(BOOST_ASIO_HAS_PTHREADS=1)
add_link_options(-static)

# A folder holding only a link to the build machine's Boost headers, so that
# /usr/include itself never enters a cross build.
set(boost_dir ${CMAKE_BINARY_DIR}/boost-include)
file(MAKE_DIRECTORY ${boost_dir})
file(CREATE_LINK /usr/include/boost ${boost_dir}/boost SYMBOLIC)
add_library(Boost::headers INTERFACE IMPORTED)
target_include_directories(Boost::headers SYSTEM INTERFACE ${boost_dir})
target_link_libraries(Boost::headers INTERFACE ws2_32 mswsock)

add_library(boost_compiled STATIC ${CMAKE_CURRENT_LIST_DIR}/boost_src.cpp)
target_link_libraries(boost_compiled PUBLIC Boost::headers)
add_library(Boost::json INTERFACE IMPORTED)
target_link_libraries(Boost::json INTERFACE boost_compiled)
add_library(Boost::url INTERFACE IMPORTED)
target_link_libraries(Boost::url INTERFACE boost_compiled)

add_library(OpenSSL::Crypto STATIC IMPORTED)
set_target_properties(OpenSSL::Crypto PROPERTIES IMPORTED_LOCATION ${deps}/lib/libcrypto.a)
target_include_directories(OpenSSL::Crypto SYSTEM INTERFACE ${deps}/include)
target_link_libraries(OpenSSL::Crypto INTERFACE ws2_32 crypt32 user32 advapi32)
add_library(OpenSSL::SSL STATIC IMPORTED)
set_target_properties(OpenSSL::SSL PROPERTIES IMPORTED_LOCATION ${deps}/lib/libssl.a)
target_link_libraries(OpenSSL::SSL INTERFACE OpenSSL::Crypto)

add_library(PkgConfig::RE2 STATIC IMPORTED)
set_target_properties(PkgConfig::RE2 PROPERTIES IMPORTED_LOCATION ${deps}/lib/libre2.a)
target_include_directories(PkgConfig::RE2 SYSTEM INTERFACE ${deps}/include)

find_package(Threads REQUIRED)

# GoogleTest from the build machine's sources, built for the target.
if(VANTOREL_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  if(NOT TARGET GTest::gtest_main)
    add_library(GTest::gtest ALIAS gtest)
    add_library(GTest::gtest_main ALIAS gtest_main)
  endif()
endif()
