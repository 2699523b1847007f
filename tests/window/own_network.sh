#!/bin/sh
# own_network.sh UNSHARE IP COMMAND...: runs COMMAND in a network namespace of its own whose only
# link is the loopback. Making one needs CAP_SYS_ADMIN; where it is refused (an unprivileged
# container) the command does not run and the exit code 77 marks the test skipped.
unshare=$1 ip=$2
shift 2
if ! "$unshare" --net true 2>/dev/null; then
  echo "no network namespace can be made here: skipped" >&2
  exit 77
fi
exec "$unshare" --net sh -c '"$0" link set lo up && shift && exec "$@"' "$ip" sh "$@"
