#!/usr/bin/env bash
# A demo home of its own for running the product on one machine, so that nothing of the user's own
# desktop is read or touched: HOME, the XDG folders, the installation's key file, the registry stand-in
# and the certificate stores all lie below one folder (build-release/demo by default), made afresh.
#
#   bash scripts/demo-home.sh create [DEMO_DIR] [--services PROGRAM]
#       removes DEMO_DIR (only a folder this script made: it holds ".tessarin-demo-home"; an empty or
#       missing folder is fine, anything else is refused) and makes it again:
#         home/                          HOME, with Desktop/ and Downloads/
#         home/.config, .local/share, .cache, .local/state    XDG_CONFIG_HOME, _DATA_, _CACHE_, _STATE_
#         runtime/                       XDG_RUNTIME_DIR (mode 0700)
#         home/.config/Tessarin/registry.json   the registry stand-in (TESSARIN_REGISTRY_FILE): the
#                                        Windows version values; the proxy switched off until set-proxy
#         home/.config/Tessarin/installation.keys   TESSARIN_KEY_FILE (made by the programs on first use)
#         ca/ca.pem, ca/ca-key.pem       the stand-in services' test CA (PROGRAM --make-ca; the key 0600)
#         certstores/ROOT/portal-test-ca.pem, MY/, CA/, TRUST/   TESSARIN_CERT_STORES: the test CA is
#                                        the only root
#         env.sh                         the environment of the demo, to source
#       PROGRAM is the stand-in services program (default build-release/tests/StandInServices).
#   bash scripts/demo-home.sh set-proxy DEMO_DIR HOST:PORT
#       names HOST:PORT (the stand-in services' CONNECT proxy) as the registry stand-in's proxy
#       (ProxyEnable 1, ProxyServer HOST:PORT).
#
# Sourced, the script only defines demo_home_create and demo_home_set_proxy (the same arguments).
# env.sh also empties the proxy variables of the user's shell (the registry names the proxy) and the
# display and session-bus variables, so that no program of the demo reaches the user's desktop.

demo_home_create() {
  local repo demo services
  repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
  demo="$repo/build-release/demo"
  services="$repo/build-release/tests/StandInServices"
  while [ $# -gt 0 ]; do
    case "$1" in
      --services) services="${2:?--services needs a program}"; shift 2 ;;
      -*) echo "demo-home: unknown option $1" >&2; return 2 ;;
      *) demo="$1"; shift ;;
    esac
  done
  demo="$(realpath -m -- "$demo")"
  case "$demo" in
    / | "$(realpath -m -- "${HOME:-/}")" | *"'"*) echo "demo-home: refusing to use $demo" >&2; return 2 ;;
  esac
  if [ -e "$demo" ] && [ ! -f "$demo/.tessarin-demo-home" ] && [ -n "$(ls -A -- "$demo" 2>/dev/null)" ]; then
    echo "demo-home: $demo is not a demo home made by this script; leaving it alone" >&2
    return 2
  fi
  if [ ! -x "$services" ]; then
    echo "demo-home: the stand-in services program $services is not built" >&2
    return 2
  fi
  rm -rf -- "$demo"
  mkdir -p -- "$demo" || return 1
  : >"$demo/.tessarin-demo-home"
  local home="$demo/home"
  mkdir -p "$home/Desktop" "$home/Downloads" "$home/.config/Tessarin" "$home/.local/share" "$home/.cache" \
    "$home/.local/state" "$demo/certstores/ROOT" "$demo/certstores/MY" "$demo/certstores/CA" "$demo/certstores/TRUST" ||
    return 1
  mkdir -m 0700 "$demo/runtime" || return 1
  "$services" --make-ca "$demo/ca" >/dev/null || { echo "demo-home: $services --make-ca failed" >&2; return 1; }
  cp "$demo/ca/ca.pem" "$demo/certstores/ROOT/portal-test-ca.pem" || return 1
  _demo_home_registry "$home/.config/Tessarin/registry.json" "" || return 1
  cat >"$demo/env.sh" <<EOF
# The environment of the demo home $demo (made by scripts/demo-home.sh).
export HOME='$home'
export XDG_CONFIG_HOME='$home/.config'
export XDG_DATA_HOME='$home/.local/share'
export XDG_CACHE_HOME='$home/.cache'
export XDG_STATE_HOME='$home/.local/state'
export XDG_RUNTIME_DIR='$demo/runtime'
export TESSARIN_REGISTRY_FILE='$home/.config/Tessarin/registry.json'
export TESSARIN_KEY_FILE='$home/.config/Tessarin/installation.keys'
export TESSARIN_CERT_STORES='$demo/certstores'
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
EOF
  echo "$demo/env.sh"
}

demo_home_set_proxy() {
  local demo="${1:?set-proxy needs the demo home}" proxy="${2:?set-proxy needs HOST:PORT}"
  demo="$(realpath -m -- "$demo")"
  if [ ! -f "$demo/.tessarin-demo-home" ]; then
    echo "demo-home: $demo is not a demo home" >&2
    return 2
  fi
  case "$proxy" in
    *:*[!0-9]* | *[!A-Za-z0-9.:-]* | :* | *:) echo "demo-home: $proxy is not HOST:PORT" >&2; return 2 ;;
    *:*) ;;
    *) echo "demo-home: $proxy is not HOST:PORT" >&2; return 2 ;;
  esac
  _demo_home_registry "$demo/home/.config/Tessarin/registry.json" "$proxy"
}

# Writes the registry stand-in atomically: with no proxy a fresh one (the Windows version values, the
# proxy switched off); with a proxy, the file with only its proxy values changed (keys and values the
# programs wrote stay; hive and key names compare without letter case, as the registry's do).
_demo_home_registry() {
  python3 - "$1" "$2" <<'EOF'
import json, os, sys
path, proxy = sys.argv[1], sys.argv[2]
settings = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings"

def member(table, name):
    for key in table:
        if key.lower() == name.lower():
            return key
    table[name] = {}
    return name

if proxy:
    with open(path) as source:
        registry = json.load(source)
    hive = registry[member(registry, "HKCU")]
    values = hive[member(hive, settings)]
    values[member(values, "ProxyEnable")] = 1
    values[member(values, "ProxyServer")] = proxy
else:
    registry = {
        "HKLM": {"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion": {
            "CurrentVersion": "6.3", "CurrentMajorVersionNumber": 10, "CurrentMinorVersionNumber": 0,
            "CurrentBuildNumber": "19045", "ProductName": "Windows 10 Pro"}},
        "HKCU": {settings: {"ProxyEnable": 0}},
    }
temporary = path + ".tmp"
with open(temporary, "w") as out:
    json.dump(registry, out, indent=2)
os.replace(temporary, path)
EOF
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -uo pipefail
  command="${1:-}"
  shift || true
  case "$command" in
    create) demo_home_create "$@" ;;
    set-proxy) demo_home_set_proxy "$@" ;;
    *) echo "usage: $0 create [DEMO_DIR] [--services PROGRAM] | set-proxy DEMO_DIR HOST:PORT" >&2; exit 2 ;;
  esac
fi
