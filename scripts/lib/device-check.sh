# Sourced by the set-up and by CI:
#   require_dev_null_device WHEN
# fails with a clear message unless /dev/null is still the character device it must be; a step
# that renamed a file over it would otherwise go unnoticed while every later write to it piles up.
require_dev_null_device() {
  if [ ! -c /dev/null ]; then
    echo "error: /dev/null is no longer a character device ($1): a step replaced it." >&2
    echo "Restore it as root with: rm -f /dev/null && mknod -m 666 /dev/null c 1 3" >&2
    return 1
  fi
}
