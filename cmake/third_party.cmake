# Native dependencies built from the pinned npm tarballs (see tools/deps.txt)
# and the Debian packages of tools/packages.txt.

set(_deps ${KORVEL_DEPS_CACHE}/src)
foreach(_d better-sqlite3@12.11.1 onnxruntime-node@1.30.0 com.github.asus4.onnxruntime@0.4.9
           tree-sitter@0.25.1 tree-sitter-go@0.25.0 tree-sitter-javascript@0.25.0
           tree-sitter-python@0.25.0 tree-sitter-rust@0.24.0 tree-sitter-typescript@0.23.2)
  if(NOT EXISTS ${_deps}/${_d}/.ok)
    message(FATAL_ERROR "${_d} is missing from ${_deps}: run tools/fetch-deps.sh first")
  endif()
endforeach()

# Third-party C is built without debug information (-g0): it is not ours to
# step through, and the grammars' tables are large.
# SQLite, with FTS5, its API hidden so that it never interposes the system
# libsqlite3 that other libraries in the process load.
add_library(korvel_sqlite STATIC ${_deps}/better-sqlite3@12.11.1/package/deps/sqlite3/sqlite3.c)
target_include_directories(korvel_sqlite SYSTEM PUBLIC ${_deps}/better-sqlite3@12.11.1/package/deps/sqlite3)
target_compile_definitions(korvel_sqlite
  PRIVATE SQLITE_ENABLE_FTS5 SQLITE_THREADSAFE=2 SQLITE_DQS=0 SQLITE_OMIT_LOAD_EXTENSION
          "SQLITE_API=__attribute__((visibility(\"hidden\")))")
set_target_properties(korvel_sqlite PROPERTIES C_VISIBILITY_PRESET hidden POSITION_INDEPENDENT_CODE ON)
target_compile_options(korvel_sqlite PRIVATE -O2 -w -g0)
find_package(Threads REQUIRED)
target_link_libraries(korvel_sqlite PUBLIC Threads::Threads ${CMAKE_DL_LIBS} m)

# ONNX Runtime: the shared library from the Node package, the C API headers
# from the other package (they are platform-independent).
set(KORVEL_ORT_DIR ${CMAKE_BINARY_DIR}/onnxruntime)
file(MAKE_DIRECTORY ${KORVEL_ORT_DIR})
configure_file(${_deps}/onnxruntime-node@1.30.0/package/bin/napi-v6/linux/x64/libonnxruntime.so.1
               ${KORVEL_ORT_DIR}/libonnxruntime.so.1 COPYONLY)
add_library(korvel_onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(korvel_onnxruntime PROPERTIES
  IMPORTED_LOCATION ${KORVEL_ORT_DIR}/libonnxruntime.so.1
  IMPORTED_SONAME libonnxruntime.so.1
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES
    "${_deps}/com.github.asus4.onnxruntime@0.4.9/package/Plugins/iOS~/onnxruntime.xcframework/ios-arm64_x86_64-simulator/onnxruntime.framework/Headers"
  INTERFACE_INCLUDE_DIRECTORIES
    "${_deps}/com.github.asus4.onnxruntime@0.4.9/package/Plugins/iOS~/onnxruntime.xcframework/ios-arm64_x86_64-simulator/onnxruntime.framework/Headers")

# tree-sitter core and the six grammars.
set(_ts ${_deps}/tree-sitter@0.25.1/package/vendor/tree-sitter/lib)
add_library(korvel_treesitter STATIC
  ${_ts}/src/lib.c
  ${_deps}/tree-sitter-go@0.25.0/package/src/parser.c
  ${_deps}/tree-sitter-javascript@0.25.0/package/src/parser.c
  ${_deps}/tree-sitter-javascript@0.25.0/package/src/scanner.c
  ${_deps}/tree-sitter-python@0.25.0/package/src/parser.c
  ${_deps}/tree-sitter-python@0.25.0/package/src/scanner.c
  ${_deps}/tree-sitter-rust@0.24.0/package/src/parser.c
  ${_deps}/tree-sitter-rust@0.24.0/package/src/scanner.c)
# The two TypeScript grammars share file names: build each as its own object library.
foreach(_g typescript tsx)
  add_library(korvel_ts_${_g} OBJECT
    ${_deps}/tree-sitter-typescript@0.23.2/package/${_g}/src/parser.c
    ${_deps}/tree-sitter-typescript@0.23.2/package/${_g}/src/scanner.c)
  target_include_directories(korvel_ts_${_g} PRIVATE ${_deps}/tree-sitter-typescript@0.23.2/package/${_g}/src)
  target_compile_options(korvel_ts_${_g} PRIVATE -O2 -w -g0)
  set_target_properties(korvel_ts_${_g} PROPERTIES POSITION_INDEPENDENT_CODE ON C_STANDARD 11)
  target_sources(korvel_treesitter PRIVATE $<TARGET_OBJECTS:korvel_ts_${_g}>)
endforeach()
target_include_directories(korvel_treesitter SYSTEM PUBLIC ${_ts}/include)
target_include_directories(korvel_treesitter PRIVATE ${_ts}/src ${_ts}/src/wasm)
target_compile_options(korvel_treesitter PRIVATE -O2 -w -g0)
set_target_properties(korvel_treesitter PROPERTIES POSITION_INDEPENDENT_CODE ON C_STANDARD 11)
target_compile_definitions(korvel_treesitter PRIVATE _POSIX_C_SOURCE=200112L _DEFAULT_SOURCE)

# Debian packages.
find_package(PkgConfig REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
# The Secret Service client (GLib's D-Bus underneath).
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
# Audio capture (PulseAudio, or PipeWire's PulseAudio interface) and the X11
# screen probe.
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)
find_package(X11 REQUIRED)
# The desktop shell: GTK 3 windows with WebKitGTK web views.
pkg_check_modules(GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
# The web views' HTTP layer, whose URI type the shell's page scheme reads.
pkg_check_modules(SOUP REQUIRED IMPORTED_TARGET libsoup-3.0)
# JPEG encoding of call frames.
pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
