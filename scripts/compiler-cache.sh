# Sourced by the scripts that configure a build: compiled objects are shared
# between build folders and between checkouts of this machine (every CI run
# is a new clone in a new folder), through ccache when it is installed.
# Sets `compiler_cache`, the cmake settings that use it.
compiler_cache=()
if command -v ccache >/dev/null; then
  compiler_cache=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  # Paths below the checkout are hashed relative to it, and the build
  # folder is left out of the hash (its path is only in the debug
  # information), so another clone hits the same objects.
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
  # The tests' precompiled header is used only when ccache is told that its
  # time stamps and predefined macros may be trusted.
  export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
  # Four trees of a C++ project with WebKit's headers: more than the
  # default 5 GB would let go of the trees before they are built again.
  ccache --max-size=12G >/dev/null 2>&1 || true
fi
