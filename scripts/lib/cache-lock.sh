# Sourced by the setup steps that build into the cache outside the clone:
#   lock_cache_build LOCK_FILE RESULT
# takes LOCK_FILE's lock, held until the script ends, so that checkouts set up at the same time
# build only once; fails when RESULT (the build's last file) appeared meanwhile, so that the
# winner's build is reused.
lock_cache_build() {
  mkdir -p "$(dirname "$1")"
  exec 9>"$1"
  flock 9
  [ ! -e "$2" ]
}
