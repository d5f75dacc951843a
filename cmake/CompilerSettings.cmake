add_library(kivra_cxx_settings INTERFACE)
target_compile_options(kivra_cxx_settings INTERFACE -Wall -Wextra -Wpedantic -Wshadow
                       -Wnon-virtual-dtor -Wconversion -Wno-sign-conversion)
if(KIVRA_WERROR)
  target_compile_options(kivra_cxx_settings INTERFACE -Werror)
endif()

if(KIVRA_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(KIVRA_FUZZ)
  # Everything instrumented for coverage; only the fuzz targets take libFuzzer's main.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined
                      -fsanitize-ignorelist=${PROJECT_SOURCE_DIR}/fuzz/sanitizer-ignore.txt)
  add_link_options(-fsanitize=address,undefined)
endif()
if(KIVRA_TSAN)
  # g++ warns that Boost.Asio's fences are beyond ThreadSanitizer: known, not ours.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer $<$<CXX_COMPILER_ID:GNU>:-Wno-tsan>)
  add_link_options(-fsanitize=thread)
endif()

# g++ 12 reports a false -Wrestrict on string concatenation at -O3.
string(REPLACE "-O3" "-O2" CMAKE_CXX_FLAGS_RELEASE "${CMAKE_CXX_FLAGS_RELEASE}")

if(WIN32)
  # Windows 10 and later, the wide API by default, and none of <windows.h>'s
  # min/max macros. Everything is linked statically, and a release without its
  # symbols: the programs are copied to a server as they are.
  add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX
                          UNICODE _UNICODE)
  # Boost.Beast's files have more sections than the default object format allows.
  add_compile_options(-Wa,-mbig-obj)
  add_link_options(-static -static-libgcc -static-libstdc++ $<$<CONFIG:Release>:-s>)
endif()
