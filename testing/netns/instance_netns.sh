#!/usr/bin/env bash
# The client instances' side of run_in_bridge_netns.sh (call it from inside that namespace).
#
#   instance_netns.sh run NAME ADDRESS/PREFIX COMMAND [ARGS...]
#     Runs COMMAND in a child network namespace of its own (unshare -n), joined to the bridge by a
#     veth pair: "hxh-NAME" on the bridge, HX_INSTANCE_DEV (hxc0) inside with ADDRESS and lo up,
#     multicast routed out of hxc0. COMMAND keeps this script's standard input and output; the
#     exit status is COMMAND's (1 when the pair cannot be made). NAME: at most 10 characters.
#   instance_netns.sh readdress OLD/PREFIX NEW/PREFIX
#     Run inside an instance's namespace: replaces its address OLD with NEW on hxc0 (NEW is added
#     before OLD goes, so the interface is never without one).
set -u

dev=hxc0
wait_ms=10000

fail() {
  echo "instance_netns: $*" >&2
  exit 1
}

run_child() {
  local address="$1"
  shift
  local waited=0
  until ip link show "$dev" >/dev/null 2>&1; do
    [ "$waited" -lt "$wait_ms" ] || fail "the pair did not arrive in $wait_ms ms"
    sleep 0.05
    waited=$((waited + 50))
  done
  local errors
  errors="$(ip link set lo up 2>&1 && ip link set "$dev" up 2>&1 &&
    ip addr add "$address" dev "$dev" 2>&1 && ip route add 224.0.0.0/4 dev "$dev" 2>&1)" ||
    fail "cannot set up $dev: $errors"
  HX_INSTANCE_DEV="$dev" exec "$@"
}

run() {
  [ "$#" -ge 3 ] || fail "usage: $0 run NAME ADDRESS/PREFIX COMMAND [ARGS...]"
  [ -n "${HX_BRIDGE:-}" ] || fail "run inside run_in_bridge_netns.sh"
  local name="$1" address="$2"
  shift 2
  local outer="hxh-$name"
  # The child keeps this script's input explicitly (a background job's would be /dev/null).
  unshare -n "$0" child "$address" "$@" <&0 &
  local child=$!
  # The child's end can move only once unshare has made the child's namespace: until then the
  # process is still in this one, and the end would stay here.
  local own waited=0
  own="$(readlink /proc/$$/ns/net)"
  while [ "$(readlink "/proc/$child/ns/net" 2>/dev/null)" = "$own" ]; do
    [ "$waited" -lt "$wait_ms" ] || break
    sleep 0.01
    waited=$((waited + 10))
  done
  local errors
  if ! errors="$(ip link add "$outer" type veth peer name "$dev" netns "$child" 2>&1 &&
    ip link set "$outer" master "$HX_BRIDGE" 2>&1 && ip link set "$outer" up 2>&1)"; then
    kill "$child" 2>/dev/null
    wait "$child"
    fail "cannot join $name to the bridge: $errors"
  fi
  wait "$child"
  local status=$?
  ip link del "$outer" 2>/dev/null
  exit "$status"
}

readdress() {
  [ "$#" -eq 2 ] || fail "usage: $0 readdress OLD/PREFIX NEW/PREFIX"
  # Deleting a primary address takes its subnet's secondaries along unless they are promoted.
  echo 1 >"/proc/sys/net/ipv4/conf/$dev/promote_secondaries" &&
    ip addr add "$2" dev "$dev" && ip addr del "$1" dev "$dev"
}

command="${1:-}"
shift || true
case "$command" in
  run) run "$@" ;;
  child) run_child "$@" ;;
  readdress) readdress "$@" ;;
  *) fail "usage: $0 run|readdress ..." ;;
esac
