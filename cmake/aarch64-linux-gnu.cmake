# Cross build for Linux on 64-bit Arm with Debian's cross compilers and the
# :arm64 multiarch -dev packages (scripts/test-arm64 installs both).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# No sysroot and no find roots: multiarch keeps the arm64 libraries and
# package files in the host's tree, under lib/aarch64-linux-gnu, which the
# library architecture makes CMake search instead of the host's.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
# Programs found at configure time run here, so they are the host's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# pkg-config reads the arm64 .pc files and the architecture-independent
# ones, never the host's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Runs the target's programs here (ctest, and the tests' own daemons). The
# loader and libraries are the multiarch arm64 packages', as on the target.
# Not -L /usr/aarch64-linux-gnu: that tree's loader would be paired with the
# multiarch libc, a mismatch that hangs the first thread start. -L / keeps
# out any prefix set in the environment.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static -L /)
