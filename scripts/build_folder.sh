# Sourced by the scripts that build: configure_build DIR TYPE configures DIR
# for the CMake build type TYPE, and refuses a DIR already configured for
# another type instead of silently rebuilding it as TYPE.
configure_build() {
  local dir=$1 type=$2 have=""
  if [ -f "$dir/CMakeCache.txt" ]; then
    have=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$dir/CMakeCache.txt")
    if [ "$have" != "$type" ]; then
      echo "$(basename "$0"): $dir/ is configured as ${have:-no build type}, not $type;" \
        "this script builds $type there. Remove $dir/ or build the other type in a folder" \
        "of its own (the README's Release build uses build-release/)." >&2
      return 2
    fi
  fi
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE="$type"
}
