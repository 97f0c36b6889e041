# Cross-compiles for 64-bit Arm boards with Debian's cross compiler. The
# libraries are Debian's arm64 packages installed beside the native ones
# (multiarch: /usr/lib/aarch64-linux-gnu); ISA-L's cannot be, so it comes from
# the tree scripts/deps.sh unpacks. Tests run through qemu user emulation.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

set(GATE_ARM64_ISAL_ROOT "/opt/aarch64-isal" CACHE PATH
  "Where scripts/deps.sh unpacked ISA-L's arm64 packages")

# The emulator runs the built tests. The arm64 libraries come with Debian's
# libc6:arm64, so its loader (/lib/ld-linux-aarch64.so.1) must load them: the
# loader in /usr/aarch64-linux-gnu belongs to the cross toolchain's own glibc
# build, and paired with libc6:arm64's libc.so.6 it hangs threaded code. Hence
# the prefix / rather than /usr/aarch64-linux-gnu.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static -L /)

# Only arm64 package metadata: the native .pc files must never be picked up.
set(ENV{PKG_CONFIG_LIBDIR}
  "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig:${GATE_ARM64_ISAL_ROOT}/usr/lib/aarch64-linux-gnu/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
