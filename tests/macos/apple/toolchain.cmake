# Configures the project as for a Mac, on Linux: Darwin as the system, clang
# aiming at arm64 macOS, and a stand-in SDK holding just the framework folders
# Qt's package files look for (made by apple_configure.sh). Nothing is built
# with it: compilers are only identified, and try_compile stops before linking.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR arm64)
set(CMAKE_CXX_COMPILER /usr/bin/clang++-19)
set(CMAKE_OBJCXX_COMPILER /usr/bin/clang++-19)
set(CMAKE_CXX_COMPILER_TARGET arm64-apple-macos12)
set(CMAKE_OBJCXX_COMPILER_TARGET arm64-apple-macos12)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_OSX_SYSROOT $ENV{ORVELLE_STANDIN_SDK})
set(CMAKE_FRAMEWORK_PATH $ENV{ORVELLE_STANDIN_SDK}/System/Library/Frameworks)
# Debian's Qt, libraries and package files stand in for Homebrew's.
set(CMAKE_LIBRARY_ARCHITECTURE x86_64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH /)
