# Every outside library the project links, found once here.
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(spdlog REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(SQLiteCpp REQUIRED)
find_package(LibXml2 REQUIRED)
find_package(JPEG REQUIRED)
find_package(PNG REQUIRED)
find_package(benchmark QUIET)
find_package(Qt6 COMPONENTS Core Gui Widgets QUIET)
find_package(Qt6 COMPONENTS Test QUIET)  # screen tests send real input events (QTest)
find_package(Qt6 COMPONENTS DBus QUIET)  # the tests' stand-in notification service only
pkg_check_modules(LIBIDN REQUIRED IMPORTED_TARGET libidn)
# sd-bus: the session bus connections the application owns (platform/services: desktop
# notifications, one instance a desktop session).
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
pkg_check_modules(MINIZIP REQUIRED IMPORTED_TARGET minizip)
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil libswscale)

# cpp-httplib in Debian is a compiled library (libcpp-httplib.so, built with OpenSSL, zlib and
# brotli); its pkg-config file carries the matching defines, which the class layouts depend on.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
add_library(hb_httplib INTERFACE)
target_link_libraries(hb_httplib INTERFACE PkgConfig::HTTPLIB OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB
                                           Threads::Threads)

# Standalone asio is header-only.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(hb_asio INTERFACE)
target_include_directories(hb_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
target_compile_definitions(hb_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(hb_asio INTERFACE Threads::Threads)

# Voice messages: the audio device and the AMR-NB codec. Calls: the ICE agent.
pkg_check_modules(PORTAUDIO REQUIRED IMPORTED_TARGET portaudio-2.0)
pkg_check_modules(AMRNB REQUIRED IMPORTED_TARGET opencore-amrnb)
pkg_check_modules(NICE REQUIRED IMPORTED_TARGET nice)
