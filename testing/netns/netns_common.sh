# Shared by the namespace wrappers (sourced). `refuse` says why a namespace cannot be made and
# exits 77 (CTest's SKIP_RETURN_CODE), or 1 under CI=true, where a skip would hide a broken test
# machine. `enter_private_netns COMMAND...` re-runs the calling script in a private user and
# network namespace, once; inside it (HX_NETNS=1) it returns and the script goes on.

refuse() {
  echo "$(basename "$0" .sh): $*" >&2
  if [ "${CI:-}" = "true" ]; then exit 1; fi
  exit 77
}

enter_private_netns() {
  if [ "$#" -eq 0 ]; then
    echo "usage: $0 COMMAND [ARGS...]" >&2
    exit 2
  fi
  if [ "${HX_NETNS:-}" != "1" ]; then
    command -v unshare >/dev/null || refuse "unshare is not installed"
    command -v ip >/dev/null || refuse "ip (iproute2) is not installed"
    unshare -r -n true 2>/dev/null || refuse "unprivileged network namespaces are refused here"
    HX_NETNS=1 exec unshare -r -n "$0" "$@"
  fi
}
