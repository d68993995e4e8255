#!/usr/bin/env bash
# Runs bench/call_bench inside a private network namespace with a bridge, where its two client
# instances and the baseline's two ends each get an address of their own.
#
#   bench/run_call_bench.sh BUILD_DIR [BENCHMARK_ARGS...]
#
# BUILD_DIR is a Release build with -DHX_BENCH=ON -DHX_TESTS=ON that holds bench/call_bench and
# testing/hx_peer_client. Exit status 77: no namespace could be made here.
set -eu

[ "$#" -ge 1 ] || {
  echo "usage: $0 BUILD_DIR [BENCHMARK_ARGS...]" >&2
  exit 2
}
build="$(cd "$1" && pwd)"
shift
root="$(cd "$(dirname "$0")/.." && pwd)"
export HX_BINARY_DIR="$build"
exec bash "$root/testing/netns/run_in_bridge_netns.sh" "$build/bench/call_bench" "$@"
