#!/usr/bin/env bash
# Runs one command inside a private network namespace that holds a bridge, for tests whose client
# instances each need interface addresses of their own: the far ends (fake server, relays) listen
# on the bridge's address, and every instance is started by instance_netns.sh in a child namespace
# of its own, joined to the bridge by a veth pair. The namespace is made without privileges
# (unshare -r -n) and vanishes with the command.
#
#   testing/netns/run_in_bridge_netns.sh COMMAND [ARGS...]
#
# Inside, lo is up and the bridge is up with these values, exported to COMMAND:
#   HX_NETNS=1  HX_BRIDGE=hxbr0  HX_BRIDGE_IPV4=10.79.0.1  HX_BRIDGE_PREFIX=24
#   HX_INSTANCE_NETNS=.../instance_netns.sh
# Multicast (224.0.0.0/4) is routed out of the bridge, so a relay sending from the bridge's address
# reaches the instances that joined the group on their veth.
#
# Exit status: COMMAND's. When the namespace or the bridge cannot be made, the reason goes to
# stderr and the status is 77 (CTest's SKIP_RETURN_CODE), or 1 under CI=true, where a skip would
# hide a broken test machine.
set -u

. "$(dirname "$0")/netns_common.sh"
enter_private_netns "$@"

export HX_BRIDGE=hxbr0 HX_BRIDGE_IPV4=10.79.0.1 HX_BRIDGE_PREFIX=24
HX_INSTANCE_NETNS="$(cd "$(dirname "$0")" && pwd)/instance_netns.sh"
export HX_INSTANCE_NETNS

setup() {
  ip link set lo up &&
    ip link add "$HX_BRIDGE" type bridge &&
    ip link set "$HX_BRIDGE" up &&
    ip addr add "$HX_BRIDGE_IPV4/$HX_BRIDGE_PREFIX" dev "$HX_BRIDGE" &&
    ip route add 224.0.0.0/4 dev "$HX_BRIDGE" &&
    # A child namespace must be makeable from here, and able to take one end of a pair.
    unshare -n true
}
errors="$(setup 2>&1)" || refuse "cannot set up the bridge: $errors"

exec "$@"
