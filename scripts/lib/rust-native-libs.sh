# Sourced by the runtime's setup step:
#   rust_native_static_libs
# prints the native libraries a Rust static library needs (for CMake's link line). rustc writes
# the probe library to a temporary file and renames it over the output path, so the output goes
# into a folder of our own: pointed at /dev/null, as root it would replace the device.
rust_native_static_libs() {
  local work
  work="$(mktemp -d "${TMPDIR:-/tmp}/orbin-native-libs.XXXXXX")" || return 1
  local printed status=0
  printed="$(rustc --print native-static-libs --crate-type staticlib --crate-name probe \
    -o "$work/libprobe.a" - </dev/null 2>&1)" || status=$?
  rm -rf "$work"
  if [ "$status" -ne 0 ]; then
    echo "rustc could not say which native libraries a static library needs:" >&2
    echo "$printed" >&2
    return 1
  fi
  sed -n 's/.*native-static-libs: //p' <<<"$printed"
}
