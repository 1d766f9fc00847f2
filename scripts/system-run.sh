#!/usr/bin/env bash
# The whole product on one machine, in a demo home of its own (so nothing of the user's own desktop is
# read or touched): the scenario that scripts/run.sh shows and the ctest label "system" checks.
#
#   bash scripts/system-run.sh --build DIR [--demo DIR] [--not-isolated]
#
#   --build DIR   a configured and built tree (target tessarin_system_programs); its
#                 system-programs.txt names the programs and stand-ins it holds
#   --demo DIR    the demo home (default DIR/demo), made afresh by scripts/demo-home.sh, which refuses a
#                 folder it did not make
#   --not-isolated  stays in the machine's network namespace; otherwise the run goes on in a network
#                 namespace of its own that holds only loopback: as root a network namespace, as another
#                 user a user and network namespace (unshare --user --map-root-user --net) where the
#                 kernel allows one, and where it refuses, the run's first lines say what is shared.
#                 --isolated is accepted for the older form.
#
# The run sets its own environment (the caller's PYTHON*, LC_*, TZ, proxy, GREP_* and other settings
# are not passed on; only the sanitizers' settings are), so no setting of the caller's shell changes a
# verdict. Started as root, the product is installed and run as a throw-away account of the run's own
# (useradd: "tessarin-run-<uid>", a uid and group nothing else uses, owning the demo home; userdel at
# the end), so that it needs no right an ordinary user lacks; the stand-ins, the page stand-in
# (Chromium) and the checks stay root. Otherwise as the caller. The product's programs run with umask
# 022; the run's own files (the settings with the run's password and tokens) are 0600 in 0700 folders.
#
# The steps, each check counted as passed or failed:
#   stand-ins the transfer server (uploads stored, files offered), and the portal, update and analytics
#             stand-ins (HTTPS for *.portal.test, the demo's test CA) behind the CONNECT proxy, which
#             the registry stand-in names as the proxy; each prints its ports and keeps a journal.
#   install   the install helper runs the stand-in installer beside it (signed with a key of this run's
#             own, which the installation's "update-signing-key" names), which installs the programs
#             and ends as "TessarinApp.exe --commit": the transfer client, the user host and the
#             watchdog run, and the watchdog has its session with the client. A plain
#             "TessarinApp.exe" afterwards starts nothing more.
#   page      the portal's page (PageStandIn in headless Chromium) on the user host's browser server:
#             it chooses two watched folders in the host's dialog ("autodeliveryfolderselect"), saves
#             their subscriptions' tokens and switches their delivery on ("savetoken",
#             "initautodelivery"): a file copied into ~/Watched is uploaded, and the file the portal
#             offers is fetched into ~/Incoming (watched by inotify: nothing but a rename may put it
#             under its name). The portal stand-in answers from the requests (WatchedFolderPortal) and
#             its journal is the judge: one package per file, only the ids it gave, one completion
#             naming them; the transfer server's journal shows each file moved once, and the SHA-256s
#             match. Then the page has a file chosen ("fileselect"), asks to upload a file the user
#             never chose (the warning and the prompt come, the prompt is answered no, nothing reaches
#             the server), uploads the chosen one and downloads an offered file into ~/Downloads, each
#             once and byte for byte; no other warning or prompt may come. A screenshot of its
#             reports is left in the demo home (page.png).
#   shutdown  the desktop's Quit ("shutdown" to the client on the local link, then the user host ends
#             itself): the client tells the watchdog "shut_down" and every process of the application
#             folder ends, none started again; the host's journal shows stop, cleanup and finalize in
#             this order.
#   logs      no WARN or ERROR line in the programs' logs in the demo home but those of the short list
#             expected_log_lines (each with its reason), and every file and folder of the application
#             folder is the run user's alone (no right for group or others).
#   journals  once the stand-ins are stopped: analytics got the installation's events, every journal
#             ends with its stand-in's stop, and the proxy refused nothing (no name outside
#             *.portal.test was asked for).
# Then "N passed, M failed"; the exit status is 0 only when all passed, and a part that cannot run
# (a program not built, chromium or inotify-tools missing) is a failure. A step that fails says what it
# waited for and shows the last lines of the log of the program concerned.
#
# It stops only what it started, by process id: the stand-ins and every other program it started in
# the background, and the processes whose program file lies in the demo home; at the end, on a failure
# and on Ctrl-C, SIGTERM or SIGHUP (which exit 130).
set -uo pipefail

repo_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build=""
demo=""
isolated=1
original_arguments=("$@")
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build="${2:?--build needs a folder}"; shift 2 ;;
    --demo) demo="${2:?--demo needs a folder}"; shift 2 ;;
    --isolated) isolated=1; shift ;;
    --not-isolated) isolated=0; shift ;;
    *) echo "usage: $0 --build DIR [--demo DIR] [--not-isolated]" >&2; exit 2 ;;
  esac
done
[ -n "$build" ] || { echo "usage: $0 --build DIR [--demo DIR] [--not-isolated]" >&2; exit 2; }
build="$(realpath -m -- "$build")"
demo="$(realpath -m -- "${demo:-$build/demo}")"

# --- the environment ------------------------------------------------------------------------------
# No setting of the caller's shell changes what the run does or how it judges it: the run starts again
# in an environment of its own, which keeps of the caller's only the sanitizers' settings (the test
# wrapper's) and sets the rest (a system PATH, the C.UTF-8 locale, UTC; no PYTHON*, LC_*, TZ, proxy,
# GREP_*, BASH_ENV, CDPATH, LD_*, TMPDIR or TESSARIN_* of the caller's).
if [ "${TESSARIN_SYSTEM_RUN_ENVIRONMENT:-}" != 1 ]; then
  kept=()
  for variable in ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS TESSARIN_SANITIZER_REPORTS TERM; do
    [ -n "${!variable+set}" ] && kept+=("$variable=${!variable}")
  done
  exec env -i "${kept[@]}" PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 TZ=UTC \
    TESSARIN_SYSTEM_RUN_ENVIRONMENT=1 bash --norc --noprofile "${BASH_SOURCE[0]}" "${original_arguments[@]}"
fi

# --- the network namespace ------------------------------------------------------------------------
# The run goes on in a network namespace of its own that holds only loopback, made here: as root a
# network namespace; as another user a user namespace mapping the caller to root, whose network
# namespace is brought up and in which a second user namespace maps the caller back to its own uid
# (so the run and the product keep the caller's uid and no capability). Where the kernel refuses an
# unprivileged user namespace the run says what it shares.
namespace="${TESSARIN_SYSTEM_RUN_NETNS:-}"
if [ "$isolated" = 1 ] && [ -z "$namespace" ]; then
  again=(bash --norc --noprofile "${BASH_SOURCE[0]}" "${original_arguments[@]}")
  if [ "$(id -u)" = 0 ]; then
    exec unshare --net -- sh -c 'ip link set lo up && exec "$@"' sh env TESSARIN_SYSTEM_RUN_NETNS=root "${again[@]}"
  elif unshare --user --map-root-user --net -- true 2>/dev/null; then
    exec unshare --user --map-root-user --net -- sh -c \
      'ip link set lo up && uid="$1" gid="$2" && shift 2 && exec unshare --user --map-user="$uid" --map-group="$gid" -- "$@"' \
      sh "$(id -u)" "$(id -g)" \
      env TESSARIN_SYSTEM_RUN_NETNS=user "${again[@]}"
  fi
fi
if [ "${TESSARIN_SYSTEM_RUN_BODY:-}" = 1 ]; then
  :  # said once, by the shell that waits for the run
elif [ -n "$namespace" ]; then
  echo "Network namespace: $(ip -o link show | awk -F': ' '{print $2}' | paste -sd' ') only ($([ "$namespace" = user ] && echo "a user namespace of the caller's" || echo "root's"))"
elif [ "$isolated" = 0 ]; then
  echo "Network namespace: the machine's own (--not-isolated): the stand-ins' and the product's ports on 127.0.0.1 are open to every local user"
else
  echo "Network namespace: the machine's own: this kernel refuses an unprivileged user namespace (unshare --user --map-root-user --net), so the stand-ins' and the product's ports on 127.0.0.1 are open to every local user, and the run shares the machine's network with them (every stand-in listens on 127.0.0.1 and the programs are pointed at them)"
fi

# --- Ctrl-C ---------------------------------------------------------------------------------------
# The run itself goes on in a child of this shell, which only waits for it: a Ctrl-C (or SIGTERM,
# SIGHUP) reaches this shell at once, whatever the run is doing, and is passed on to the run as SIGTERM,
# on which it ends every process it started and exits 130. (A shell waiting for a program that
# catches SIGINT itself would not run its own trap.)
if [ "${TESSARIN_SYSTEM_RUN_BODY:-}" != 1 ]; then
  TESSARIN_SYSTEM_RUN_BODY=1 bash --norc --noprofile "${BASH_SOURCE[0]}" "${original_arguments[@]}" &
  body=$!
  trap 'kill -TERM "$body" 2>/dev/null' INT TERM HUP
  while :; do
    wait "$body"
    status=$?
    kill -0 "$body" 2>/dev/null || break
  done
  exit "$status"
fi

# --- the programs of the build tree --------------------------------------------------------------
declare -A program=()
if [ ! -f "$build/system-programs.txt" ]; then
  echo "system-run: $build/system-programs.txt is missing (configure with -DTESSARIN_TESTS=ON)" >&2
  exit 2
fi
while IFS='=' read -r role file; do
  [ -n "$role" ] && program[$role]="$file"
done <"$build/system-programs.txt"
for role in installer-maker client launcher watchdog installhelper quit transfer-server standins; do
  if [ -z "${program[$role]:-}" ] || [ ! -x "${program[$role]}" ]; then
    echo "system-run: the program \"$role\" is not built in $build (target tessarin_system_programs)" >&2
    exit 2
  fi
done

# --- counting, logs and the end ----------------------------------------------------------------------
passed=0
failed=0
pass() {
  passed=$((passed + 1))
  echo "PASS  $1"
}
# fail TEXT [LOG...]: the failure, with the last lines of each log named.
fail() {
  failed=$((failed + 1))
  echo "FAIL  $1"
  shift
  local log
  for log in "$@"; do
    if [ -f "$log" ]; then
      echo "      last lines of $log:"
      tail -n 15 -- "$log" | sed 's/^/      | /'
    else
      echo "      (no log $log)"
    fi
  done
}

# wait_for SECONDS COMMAND...: polls COMMAND every 0.2 s until it succeeds; false when time runs out
# (time on the clock, however long each poll takes on a loaded machine).
wait_for() {
  local deadline=$((SECONDS + $1))
  shift
  while [ "$SECONDS" -lt "$deadline" ]; do
    "$@" && return 0
    sleep 0.2
  done
  "$@"
}

# The user the product runs as: started as root, a throw-away account of the run's own (made here with
# a uid and group that nothing else uses, named after the uid, its home the demo home; removed when
# the run ends, and a stale one of the same demo home is removed first), so that the product runs as
# an ordinary user with a name and needs no right an ordinary user lacks; the stand-ins and the checks
# stay root. Otherwise the caller.
run_uid="$(id -u)"
run_account=""
account_marker="Tessarin system run $(printf '%s' "$demo" | cksum | cut -d' ' -f1)"
remove_run_account() {
  [ -n "$run_account" ] || return 0
  userdel --force "$run_account" >/dev/null 2>&1
  getent group "$run_account" >/dev/null && groupdel "$run_account" >/dev/null 2>&1
  run_account=""
  return 0
}
if [ "$run_uid" = 0 ]; then
  # A stale account of this demo home (a run that was killed) goes first.
  while IFS=: read -r name _ uid _ comment _; do
    if [ "$comment" = "$account_marker" ]; then
      userdel --force "$name" >/dev/null 2>&1
      getent group "$name" >/dev/null && groupdel "$name" >/dev/null 2>&1
    fi
  done < <(getent passwd)
  run_uid=$((61000 + $(printf '%s' "$demo" | cksum | cut -d' ' -f1) % 1000))
  while getent passwd "$run_uid" >/dev/null || getent group "$run_uid" >/dev/null ||
    getent passwd "tessarin-run-$run_uid" >/dev/null || getent group "tessarin-run-$run_uid" >/dev/null; do
    run_uid=$((run_uid + 1))
  done
  # (useradd's warning that the uid lies outside the range of its own choices is said only on a failure.)
  if account_errors="$(groupadd --gid "$run_uid" "tessarin-run-$run_uid" 2>&1 &&
    useradd --uid "$run_uid" --gid "$run_uid" --no-create-home --home-dir "$demo/home" --shell /usr/sbin/nologin \
      --no-user-group --comment "$account_marker" "tessarin-run-$run_uid" 2>&1)"; then
    run_account="tessarin-run-$run_uid"
  else
    getent group "tessarin-run-$run_uid" >/dev/null && groupdel "tessarin-run-$run_uid"
    echo "system-run: cannot make the run's account tessarin-run-$run_uid (groupadd, useradd): $account_errors" >&2
    exit 2
  fi
fi
run_user_name="$(getent passwd "$run_uid" | cut -d: -f1)"
trap remove_run_account EXIT
export USER="$run_user_name" LOGNAME="$run_user_name"
# Runs a program of the product as the run's user, with the umask of an ordinary desktop session (so
# that the modes of what the product writes are its own doing; the run's own files are 0600 in 0700
# folders, umask 077).
umask 077
as_user() {
  if [ "$run_uid" = "$(id -u)" ]; then
    (umask 022 && exec "$@")
  else
    (umask 022 && exec setpriv --reuid="$run_uid" --regid="$run_uid" --init-groups -- "$@")
  fi
}
# Gives FILE to the run's user (a file the run made for the product to read).
give_run_user() { [ "$run_uid" = "$(id -u)" ] || chown "$run_uid:$run_uid" -- "$@"; }
run_user_owns() { [ "$(stat -c %u -- "$1" 2>/dev/null)" = "$run_uid" ]; }

# The process ids of the run user's processes whose program file is FILE.
pids_of() {
  local file="$1" entry pid
  for entry in /proc/[0-9]*; do
    pid="${entry#/proc/}"
    [ "$(readlink "$entry/exe" 2>/dev/null)" = "$file" ] && run_user_owns "$entry" && echo "$pid"
  done
  return 0
}

# The process ids of the run user's processes whose program file lies below the demo home.
demo_pids() {
  local entry exe
  for entry in /proc/[0-9]*; do
    exe="$(readlink "$entry/exe" 2>/dev/null)" || continue
    case "$exe" in
      "$demo"/*) run_user_owns "$entry" && echo "${entry#/proc/}" ;;
    esac
  done
  return 0
}

no_demo_process() { [ -z "$(demo_pids)" ]; }

# Ends every process of the demo home by id: SIGTERM, then SIGKILL after 5 s.
stop_demo_processes() {
  local pids
  pids="$(demo_pids)"
  [ -z "$pids" ] && return 0
  echo "Stopping the demo's processes: $(echo $pids)"
  kill -TERM $pids 2>/dev/null
  wait_for 5 no_demo_process && return 0
  pids="$(demo_pids)"
  [ -n "$pids" ] && kill -KILL $pids 2>/dev/null
  wait_for 2 no_demo_process
}

# Every process the run starts in the background (the stand-ins, the page stand-in, the watch on
# ~/Incoming): ended by id when it is no longer needed and, whatever is left, at any exit.
standin_pids=()
# stop_background PID...: SIGTERM to each, waits for it, and forgets it (so that no later signal can
# reach a process that took its id).
stop_background() {
  local pid kept=() rest
  for pid in "$@"; do kill -TERM "$pid" 2>/dev/null; done
  for pid in "$@"; do wait "$pid" 2>/dev/null; done
  for rest in "${standin_pids[@]}"; do
    case " $* " in *" $rest "*) ;; *) kept+=("$rest") ;; esac
  done
  standin_pids=("${kept[@]}")
}
# json_value FILE EXPRESSION: a member of the JSON line in FILE ("proxy.setting"), empty when missing.
json_value() {
  python3 - "$1" "$2" <<'PYTHON' 2>/dev/null
import json, sys
value = json.loads(open(sys.argv[1]).readline())
for name in sys.argv[2].split("."):
    value = value[name]
print(", ".join(map(str, value)) if isinstance(value, list) else value)
PYTHON
}
line_written() { [ -n "$(json_value "$1" "$2")" ]; }
# start_standin NAME OUTPUT MEMBER PROGRAM ARGUMENTS...: starts a stand-in in the background, keeps its
# id, and waits for the line it prints once it listens (MEMBER: a port in it).
start_standin() {
  local name="$1" output="$2" member="$3"
  shift 3
  "$@" >"$output" 2>"$output.err" &
  standin_pids+=("$!")
  wait_for 30 line_written "$output" "$member" && return 0
  fail "waited 30 s for the $name to print its line of ports" "$output.err"
  return 1
}
stop_standins() {
  [ "${#standin_pids[@]}" = 0 ] || stop_background "${standin_pids[@]}"
}
finished=0
finish() {
  [ "$finished" = 1 ] && return
  finished=1
  stop_demo_processes
  stop_standins
  remove_run_account
}
interrupted() {
  trap '' INT TERM HUP
  echo
  echo "Interrupted."
  finish
  echo "$passed passed, $failed failed (interrupted)"
  exit 130
}
# A reader that went away (run.sh | head) must not leave the demo running either.
broken_pipe() {
  trap - PIPE
  exec >/dev/null 2>&1
  finish
  exit 141
}
trap interrupted INT TERM HUP
trap broken_pipe PIPE
trap finish EXIT

# --- the demo home -------------------------------------------------------------------------------
# A previous run's processes end before their folder goes.
[ -f "$demo/.tessarin-demo-home" ] && stop_demo_processes
env_file="$(bash "$repo_root/scripts/demo-home.sh" create "$demo" --services "${program[standins]}")" || exit 2
# shellcheck disable=SC1090
source "$env_file"
home="$HOME"
mkdir -p "$demo/setup" "$demo/payload" "$demo/journals" "$demo/updates" || exit 1
# The shipped launcher, watchdog and install helper show their message boxes on standard error alone
# (the install helper's in installhelper.out): only the tests' variants copy them into a file.
unset APPDATA TESSARIN_PROGRAM_NAMES
# No name query or broadcast leaves the machine (the engine's lookups off the machine).
export TECL_NETBIOS_FALLBACK=off TECL_HOST_DISCOVERY=off
echo "Demo home: $demo (HOME $home)"

# --- step: the stand-ins -------------------------------------------------------------------------
echo
echo "== stand-ins: the transfer server; the portal, update and analytics behind the CONNECT proxy"
transfer_line="$demo/transfer.json" services_line="$demo/standins.json"
# The two watched folders of the page's subscriptions: "ad-up" delivers what is copied into Watched,
# "ad-down" fetches what the portal offers into Incoming (polling every 2 s). The portal stand-in
# derives every answer from the request (WatchedFolderPortal): the package of the files the product
# named, the ids it gave, and the offered file until a delivery of it completes.
watched="$HOME/Watched" incoming="$HOME/Incoming"
mkdir -p "$watched" "$incoming" "$demo/gates" "$demo/transfer-root/offered" || exit 1
# The offered file of the watched download: random bytes, so that only the real file matches its digest.
head -c 2097152 /dev/urandom >"$demo/transfer-root/offered/incoming.bin" || exit 1
write_watched_setup() {
  python3 - "$demo/watched-setup.json" "$transfer_line" "$watched" "$incoming" <<'EOF'
import json, sys
path, transfer_line, watched, incoming = sys.argv[1:5]
transfer = json.loads(open(transfer_line).readline())
setup = {"email": "demo.user@portal.test", "portal": "acme",
         "transfer": {"url": "cvtcp://localhost:%d" % transfer["port"], "user": transfer["user"],
                      "password": "secret", "ca": open(transfer["ca"]).read()},
         "subscriptions": {
             "ad-up": {"direction": "UPLOAD", "folder": watched, "portalFolder": "/Shared/In",
                       "destination": "/watched-uploads"},
             "ad-down": {"direction": "DOWNLOAD", "folder": incoming, "portalFolder": "/Shared/Out",
                         "frequency": 2, "offer": ["offered/incoming.bin"]}}}
json.dump(setup, open(path, "w"), indent=2)
EOF
}
if start_standin "transfer server" "$transfer_line" port "${program[transfer-server]}" --root "$demo/transfer-root" \
    --journal "$demo/journals/transfer.journal" --ca "$demo/transfer-ca.pem" \
    --offer offered/sample.txt=4096 --offer offered/sample.bin=1048576 --offer offered/incoming.bin=1 &&
  write_watched_setup &&
  start_standin "stand-in services" "$services_line" proxy.port "${program[standins]}" --ca "$demo/ca" \
    --journals "$demo/journals" --updates "$demo/updates" --watched "$demo/watched-setup.json"; then
  proxy="$(json_value "$services_line" proxy.setting)"
  if bash "$repo_root/scripts/demo-home.sh" set-proxy "$demo" "$proxy"; then
    echo "      transfer server: 127.0.0.1:$(json_value "$transfer_line" port), offering $(json_value "$transfer_line" offered)"
    echo "      CONNECT proxy (the registry's proxy): $proxy; portal 127.0.0.1:$(json_value "$services_line" portal.port)," \
      "update 127.0.0.1:$(json_value "$services_line" update.port), analytics 127.0.0.1:$(json_value "$services_line" analytics.port)"
    echo "      journals: $demo/journals"
    pass "the stand-ins listen, and the registry names the proxy"
  else
    fail "the registry stand-in could not be given the proxy $proxy"
  fi
fi

# --- the program names and the installation ----------------------------------------------------------
app_name=TessarinApp.exe client_name=TessarinClient.exe user_name=TessarinUser.exe
watchdog_name=TessarinWatchdog.exe
# The shipped programs under their own names: they count and end only what their own installation (the
# demo's application folder) runs as this user, so a program of the same name elsewhere on the machine,
# another user's or another run's, is neither counted nor signalled. (They read no TESSARIN_PROGRAM_NAMES:
# only the tests' variants of the programs carry that hook.)
# The installation the install helper serves: "<XDG_CONFIG_HOME>/Tessarin" (APPDATA is unset).
app="$XDG_CONFIG_HOME/Tessarin"
mkdir -p "$app" || exit 1
cp -- "${program[client]}" "$demo/payload/$client_name" &&
  cp -- "${program[launcher]}" "$demo/payload/$app_name" &&
  cp -- "${program[watchdog]}" "$demo/payload/$watchdog_name" || exit 1
[ -n "${program[userlib]:-}" ] && { cp -- "${program[userlib]}" "$demo/payload/" || exit 1; }
# The user host (its journal: every step, answer and report of the library); until it is built, the
# process stand-in takes its place (it only sleeps).
export TESSARIN_USER_HOST_JOURNAL="$demo/host.journal"
host_built=0
if [ -n "${program[host]:-}" ] && [ -x "${program[host]}" ]; then
  cp -- "${program[host]}" "$demo/payload/$user_name" || exit 1
  host_built=1
elif [ -n "${program[process-standin]:-}" ] && [ -x "${program[process-standin]}" ]; then
  cp -- "${program[process-standin]}" "$demo/payload/$user_name" || exit 1
  fail "the user host TessarinUser.exe is not built in $build: the process stand-in runs in its place"
else
  echo "system-run: neither the user host nor the process stand-in is built in $build" >&2
  exit 2
fi
cp -- "${program[installhelper]}" "$demo/setup/TessarinInstallHelper.exe" || exit 1
"${program[installer-maker]}" --installer "$demo/setup/TessarinApp_Installer.exe" --application-folder "$app" \
  --payload "$demo/payload" --marker "$demo/installer.ran" --public-key "$demo/update-signing-key.pem" \
  --launcher "$app_name" || exit 1

# A free loopback port for the client's local link.
free_port() {
  python3 -c 'import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])'
}
api_port="$(free_port)" || exit 1

# The page (with the user host): the browser server's TLS identity and port, a file to upload that the
# host's dialog chooses, the page stand-in waiting to be let go, and its script: the file chosen
# ("fileselect"), uploaded to the transfer server, and an offered file downloaded into ~/Downloads.
page_ready=0
if [ "$host_built" != 1 ] || [ -z "${program[page]:-}" ] || [ ! -x "${program[page]}" ]; then
  fail "the page steps need the user host and the page stand-in, which are not built in $build"
elif ! command -v chromium >/dev/null || ! command -v inotifywait >/dev/null; then
  fail "the page steps need the Debian packages chromium and inotify-tools (scripts/install-deps.sh installs them, as root)"
else
  page_ready=1
fi
browser_port=0 page_port=0
if [ "$page_ready" = 1 ]; then
  mkdir -p "$demo/browser" "$demo/files" || exit 1
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost \
    -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" -keyout "$demo/browser/key.pem" \
    -out "$demo/browser/cert.pem" >/dev/null 2>&1 || exit 1
  browser_port="$(free_port)" || exit 1
  upload_file="$demo/files/upload.bin"
  head -c 3145728 /dev/urandom >"$upload_file" || exit 1
  unchosen_file="$demo/files/unchosen.bin"
  head -c 65536 /dev/urandom >"$unchosen_file" || exit 1
  python3 - "$demo" "$upload_file" "$transfer_line" "$HOME/Downloads" "$watched" "$incoming" "$unchosen_file" <<'EOF' || exit 1
import json, sys
demo, upload, transfer_line, downloads, watched, incoming, unchosen = sys.argv[1:8]
transfer = json.loads(open(transfer_line).readline())
P = "com.tessarin.interactivetransfer.engine."
# The page's file list: one path per line.
def transfer_config(mode, files, destination):
    return {P + "mode": mode, P + "url_list": "cvtcp://localhost:%d" % transfer["port"],
            P + "user": transfer["user"], P + "password": "secret",
            P + "ca_certificate": open(transfer["ca"]).read(), P + "destination_dir": destination,
            P + "files": "\n".join(files), P + "restarts": "0"}
def subscribe(what, direction, subscription, token):
    return [
        {"label": what + " folder chosen",
         "send": {"context": "autodeliveryfolderselect", "content": {"direction": direction}},
         "await": [{"context": "autodeliveryfolderselect", "type": "response", "status": "success"}]},
        {"label": what + " token saved",
         "send": {"context": "savetoken", "content": {"autoDeliveryId": subscription, "token": token}},
         "await": [{"context": "savetoken", "type": "response", "status": "success"}]},
        {"label": what + " delivery on", "send": {"context": "initautodelivery", "content": {"autoDeliveryId": subscription}},
         "await": [{"context": "initautodelivery", "type": "response", "status": "success"}]},
    ]
steps = subscribe("upload", "UPLOAD", "ad-up", "demo-token-1") + subscribe("download", "DOWNLOAD", "ad-down", "demo-token-2") + [
    {"label": "file chosen", "gate": "delivered", "limit": 240, "send": {"context": "fileselect", "content": {}},
     "await": [{"context": "fileselect", "type": "response"}]},
    # A file the user never chose: the page is warned, the user is asked and answers no.
    {"label": "unchosen file refused",
     "send": {"context": "upload", "content": transfer_config("SEND", [unchosen], "/uploads")},
     "await": [{"context": "cte_plugin_warn"}], "limit": 60},
    {"label": "uploaded", "send": {"context": "upload", "content": transfer_config("SEND", [upload], "/uploads")},
     "await": [{"context": "upload", "type": "response", "status": "success"},
               {"context": "cte_plugin_postTransfer", "status": "SUCCESS"}], "limit": 120},
    {"label": "downloaded",
     "send": {"context": "download", "content": transfer_config("RECEIVE", ["offered/sample.bin"], downloads)},
     "await": [{"context": "download", "type": "response", "status": "success"},
               {"context": "cte_plugin_postTransfer", "status": "SUCCESS"}], "limit": 120},
]
json.dump(steps, open(demo + "/page-steps.json", "w"), indent=2)
json.dump({"showings": [{"steps": [{"select": [watched]}, {"end": "ok"}], "chosen": watched},
                        {"steps": [{"select": [incoming]}, {"end": "ok"}], "chosen": incoming},
                        {"steps": [{"select": [upload]}, {"end": "ok"}], "chosen": upload}]},
          open(demo + "/dialogs.json", "w"))
# Every prompt is answered no: the happy path raises none, the unchosen file one.
json.dump({"dialogs": True, "injection": "no", "install": "cancel"}, open(demo + "/host-script.json", "w"))
EOF
  # The dialog script is a test seam: the run installs the tests' variant of the user library (the only
  # one that reads it; tests/system/CMakeLists.txt), the other programs as shipped.
  export TESSARIN_FILE_DIALOG_SCRIPT="$demo/dialogs.json" TESSARIN_USER_HOST_SCRIPT="$demo/host-script.json"
  page_line="$demo/page.json"
  if start_standin "page stand-in" "$page_line" port "${program[page]}" \
      --browser-url "wss://127.0.0.1:$browser_port/" --trust "$demo/browser/cert.pem" \
      --steps "$demo/page-steps.json" --reports "$demo/page-reports.jsonl" --start-when "$demo/page.go" \
      --gates "$demo/gates" \
      --screenshot "$demo/page.png" --limit 300; then
    page_pid="${standin_pids[-1]}"
    page_port="$(json_value "$page_line" port)"
  else
    page_ready=0
  fi
fi

# The installation's settings: the run's signing key (the installer and updates are checked with it),
# the local link's port, the portal and update addresses of the stand-ins' domain, and the browser
# server's port, identity and the page's origin.
python3 - "$app/TessarinClient.json" "$demo/update-signing-key.pem" "$api_port" "$browser_port" "$page_port" \
  "$demo/browser" <<'EOF' || exit 1
import json, sys
path, key = sys.argv[1], sys.argv[2]
port, browser_port, page_port = int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
browser = sys.argv[6]
settings = {
    "update-signing-key": open(key).read(),
    "api-port": port,
    "rest-server": "portal.test",
    "update-url": "updates.portal.test",
    "log-level": "debug",
    "automatic-exclusion-list": [],
}
if browser_port:
    settings["wsbrowser-setting"] = {"range": 1, "ports": [browser_port], "serviceurl": "127.0.0.1"}
    settings["wsbrowser-allowed-origins"] = ["http://127.0.0.1:%d" % page_port]
    settings["wsbrowser-cert-file"] = browser + "/cert.pem"
    settings["wsbrowser-key-file"] = browser + "/key.pem"
with open(path, "w") as out:
    json.dump(settings, out, indent=2)
EOF
logs="$app/Logs"
client_log="$logs/TessarinClient.log"
watchdog_log="$logs/TessarinWatchdog.log"
launcher_log="$logs/TessarinApp.log"
user_log="$logs/TessarinUser.log"

# The product's part of the demo home is the run user's; the stand-ins' (journals, served files, CA)
# stays root's.
if [ "$run_uid" != "$(id -u)" ]; then
  chown "$run_uid:$run_uid" "$demo" &&
    find "$demo" -mindepth 1 -maxdepth 1 ! -name journals ! -name transfer-root ! -name ca \
      -exec chown -R "$run_uid:$run_uid" {} + || exit 1
  echo "Run user: $run_user_name (uid $run_uid, a throw-away account of the run's own, removed at its end; the stand-ins and the checks run as root)"
fi

# --- step: install -------------------------------------------------------------------------------
echo
echo "== install: TessarinInstallHelper.exe runs the stand-in installer, which ends as $app_name --commit"
installed() {
  [ -n "$(pids_of "$app/$client_name")" ] && [ -n "$(pids_of "$app/$user_name")" ] &&
    [ -n "$(pids_of "$app/$watchdog_name")" ]
}
session_established() { grep -q "Session established with TessarinClient" "$watchdog_log" 2>/dev/null; }
# The host's journal: the controller started (0) and a session event BEGUN (state 0).
host_session_begun() {
  grep -q '"call":"start","event":"step","reports":\[\],"value":0' "$TESSARIN_USER_HOST_JOURNAL" 2>/dev/null &&
    grep -q '"call":"handleSessionEvent".*"state":0' "$TESSARIN_USER_HOST_JOURNAL"
}
# The launcher's run has ended: its last line, or the line of a failed run.
launcher_ended() { grep -Eq '\[Main-(INFO\] exiting|ERROR\] Launch failed)' "$launcher_log" 2>/dev/null; }

as_user "$demo/setup/TessarinInstallHelper.exe" >"$demo/installhelper.out" 2>&1
helper_status=$?
if [ "$helper_status" != 0 ]; then
  fail "the install helper exited with $helper_status" "$demo/installhelper.out"
elif ! wait_for 30 test -f "$demo/installer.ran"; then
  fail "waited 30 s for the installer to run ($demo/installer.ran)" "$demo/installhelper.out"
elif ! wait_for 60 launcher_ended; then
  fail "waited 60 s for $app_name --commit to end (\"exiting\" in its log)" "$launcher_log"
elif grep -q 'Launch failed' "$launcher_log"; then
  fail "$app_name --commit failed" "$launcher_log"
elif ! wait_for 30 installed; then
  fail "waited 30 s for the client, the host and the watchdog to run" "$launcher_log" "$client_log" "$watchdog_log"
else
  echo "      transfer client $client_name: pid $(pids_of "$app/$client_name" | paste -sd' ')"
  echo "      user host $user_name$([ "$host_built" = 0 ] && echo " (the process stand-in)"): pid $(pids_of "$app/$user_name" | paste -sd' ')"
  echo "      watchdog $watchdog_name: pid $(pids_of "$app/$watchdog_name" | paste -sd' ')"
  pass "installed: --commit started the application's programs"
  if wait_for 60 session_established; then
    echo "      watchdog: $(grep -m1 "Session established with TessarinClient" "$watchdog_log")"
    pass "the watchdog has its session with the transfer client"
  else
    fail "waited 60 s for \"Session established with TessarinClient\" in the watchdog's log" "$watchdog_log" \
      "$client_log"
  fi
  if [ "$host_built" = 1 ]; then
    if wait_for 60 host_session_begun; then
      pass "the user host started the user library, whose link has its session with the transfer client"
    else
      fail "waited 60 s for the host's \"start\" step and a begun session in its journal" \
        "$TESSARIN_USER_HOST_JOURNAL" "$user_log" "$client_log"
    fi
  fi
  # The user's shortcut: a plain launch while everything runs starts nothing more.
  before="$(demo_pids | sort | paste -sd' ')"
  as_user "$app/$app_name" >"$demo/launcher-plain.out" 2>&1
  launcher_status=$?
  after="$(demo_pids | sort | paste -sd' ')"
  if [ "$launcher_status" = 0 ] && [ "$before" = "$after" ]; then
    pass "a plain $app_name (the shortcut) started nothing more (processes $after)"
  else
    fail "a plain $app_name: exit $launcher_status, processes before \"$before\", after \"$after\"" \
      "$launcher_log" "$demo/launcher-plain.out"
  fi
fi

# --- step: the page --------------------------------------------------------------------------------
browser_listening() { (exec 3<>"/dev/tcp/127.0.0.1/$browser_port") 2>/dev/null; }
page_ended() { ! kill -0 "$page_pid" 2>/dev/null; }
# The page's reports of KIND, one value a line.
page_reports() {
  python3 - "$demo/page-reports.jsonl" "$1" <<'EOF' 2>/dev/null
import json, sys
# The page appends its reports as it goes: a last line not yet ended is not read.
for line in open(sys.argv[1]):
    if not line.endswith("\n"):
        break
    report = json.loads(line)
    if report["kind"] == sys.argv[2]:
        print(report["value"])
EOF
}
sha256_of() { sha256sum -- "$1" 2>/dev/null | cut -d' ' -f1; }
watched_journal="$demo/journals/watched.journal"
# The verdict of the portal's journal on the delivery of FILE (a local path of an upload, or the server
# path of an offered file): "ok <package> <n calls>" when exactly one package named it, the product
# asked for its transfer, sent progress of it and a completion naming the package's file ids, all
# answered 200; else what is wrong.
portal_verdict() {
  python3 - "$watched_journal" "$1" <<'EOF'
import json, sys
journal, wanted = sys.argv[1:3]
calls = []
for line in open(journal):
    body = line.rstrip("\n").split(" ", 1)[1]
    if body.startswith("{"):
        calls.append(json.loads(body))
packages = [c for c in calls if c["status"] == 200 and isinstance(c["answer"], dict) and
            any(f.get("fileName") == wanted for f in c["answer"].get("files") or [])]
if len(packages) != 1:
    print("%d packages name %s" % (len(packages), wanted)); sys.exit(1)
package = packages[0]["answer"]
pid, ids = package["packageId"], [f["fileId"] for f in package["files"]]
own = [c for c in calls if "/package/%s/" % pid in c["target"]]
bad = [c for c in own if c["status"] != 200]
if bad:
    print("refused: " + "; ".join("%s %s -> %d %s" % (c["method"], c["target"], c["status"], c["verdict"]) for c in bad)); sys.exit(1)
progress = [c for c in own if "/file/" in c["target"]]
if not progress:
    print("no progress call for package %s" % pid); sys.exit(1)
completions = [c for c in own if c["method"] == "PUT" and (c["request"] or {}).get("status") == "COMPLETED"]
if len(completions) != 1 or completions[0]["request"].get("completedFileIds") != ids:
    print("%d completions of package %s (its ids %s)" % (len(completions), pid, ids)); sys.exit(1)
print("ok %s: ids %s, %d calls (%d of progress), one completion" % (pid, ",".join(ids), len(own), len(progress)))
EOF
}
# Watched-folder deliveries of FILE the transfer server saw: stored uploads of its name, or sessions
# that asked for it.
uploads_stored() { grep -c " data received event stored $1\$" "$demo/journals/transfer.journal" 2>/dev/null; }
downloads_asked() { grep -c "control received line varvalue com.tessarin.interactivetransfer.engine.files \"$1" "$demo/journals/transfer.journal" 2>/dev/null; }
# Whether the product has reported the end of a delivery of FILE: a COMPLETED, ERROR or CANCELLED
# status for a package that names it, whatever the portal answered.
delivery_ended() {
  python3 - "$watched_journal" "$1" <<'EOF' 2>/dev/null
import json, sys
journal, wanted = sys.argv[1:3]
calls = [json.loads(l.split(" ", 1)[1]) for l in open(journal) if l.split(" ", 1)[1].startswith("{")]
packages = {c["answer"]["packageId"] for c in calls if isinstance(c["answer"], dict) and
            any(f.get("fileName") == wanted for f in c["answer"].get("files") or [])}
sys.exit(0 if any(c["method"] == "PUT" and isinstance(c["request"], dict) and
                  c["request"].get("status") in ("COMPLETED", "ERROR", "CANCELLED") and
                  any("/package/%s/" % p in c["target"] for p in packages) for c in calls) else 1)
EOF
}
if [ "$page_ready" = 1 ] && [ -n "$(pids_of "$app/$user_name")" ]; then
  echo
  echo "== the page: the portal's page (the page stand-in in headless Chromium) on the browser server"
  if ! wait_for 60 browser_listening; then
    fail "waited 60 s for the browser server to listen on 127.0.0.1:$browser_port" "$user_log"
  else
    # The download folder is watched from before its subscription: a partial file under the final name
    # shows as a create, write or close-after-write of that name (a rename into it is a move).
    stdbuf -oL inotifywait -q -m -e create,modify,close_write,moved_to --format '%e %f' "$incoming" \
      >"$demo/incoming-events.txt" 2>/dev/null &
    inotify_pid=$!
    standin_pids+=("$inotify_pid")
    : >"$demo/page.go"
    # Whole outputs are read before they are judged (a reader that stops at its first match would end
    # the writer with a broken pipe, which pipefail counts against the check).
    page_step_done() { grep -qxF -- "$1" <<<"$(page_reports step)"; }
    page_at() { page_step_done "$1" || page_ended; }
    echo "   -- the watched folders"
    wait_for 120 page_at "download delivery on"
    if page_step_done "upload delivery on" && page_step_done "download delivery on"; then
      pass "page: the folders $watched (upload) and $incoming (download) chosen in the host's dialog, their tokens saved, their delivery on"
      head -c 1048576 /dev/urandom >"$demo/files/report.bin" && give_run_user "$demo/files/report.bin" &&
        as_user cp "$demo/files/report.bin" "$watched/report.bin"
      echo "      copied report.bin into the watched folder; the portal offers offered/incoming.bin for $incoming"
      wait_for 120 delivery_ended "$watched/report.bin"
      wait_for 120 delivery_ended offered/incoming.bin
      # Polls and late calls of the deliveries come on: a second delivery would show within a few seconds.
      sleep 5
      # The portal's calls as they came: method, path, status and verdict, and the status reported.
      python3 - "$watched_journal" <<'EOF'
import json, sys
for line in open(sys.argv[1]):
    body = line.rstrip("\n").split(" ", 1)[1]
    if not body.startswith("{"):
        continue
    c = json.loads(body)
    request = c["request"] if isinstance(c["request"], dict) else {}
    detail = " ".join("%s=%s" % (k, json.dumps(request[k])) for k in ("status", "fileId", "completedFileIds") if k in request)
    print("      portal: %s %s%s -> %d %s %s" % (c["method"], c["host"], c["target"].split("?")[0], c["status"],
                                                c["verdict"], detail))
EOF
      for delivery in "upload:$watched/report.bin" "download:offered/incoming.bin"; do
        if verdict="$(portal_verdict "${delivery#*:}")"; then
          pass "the portal's journal: the watched ${delivery%%:*} of ${delivery#*:} is one package, $verdict"
        else
          fail "the portal's journal on the watched ${delivery%%:*} of ${delivery#*:}: $verdict" "$watched_journal" "$user_log"
        fi
      done
      stored="$demo/transfer-root/watched-uploads/report.bin"
      echo "      SHA-256 of report.bin: $(sha256_of "$demo/files/report.bin") (original), $(sha256_of "$stored") (stored)"
      if [ "$(sha256_of "$demo/files/report.bin")" = "$(sha256_of "$stored")" ] && [ "$(uploads_stored report.bin)" = 1 ]; then
        pass "the watched upload: the server stored report.bin once, byte for byte"
      else
        fail "the watched upload: report.bin stored $(uploads_stored report.bin) times, equal to the original: $([ "$(sha256_of "$demo/files/report.bin")" = "$(sha256_of "$stored")" ] && echo yes || echo no)" "$demo/journals/transfer.journal"
      fi
      offered="$demo/transfer-root/offered/incoming.bin" fetched="$incoming/incoming.bin"
      stop_background "$inotify_pid"
      partial="$(grep -E '^(CREATE|MODIFY|CLOSE_WRITE)(,CLOSE)? incoming\.bin$' "$demo/incoming-events.txt" | sort -u | paste -sd' ')"
      echo "      SHA-256 of incoming.bin: $(sha256_of "$offered") (offered), $(sha256_of "$fetched") (in $incoming); events on its name: $(grep ' incoming\.bin$' "$demo/incoming-events.txt" | sort | uniq -c | awk '{print $2 "x" $1}' | paste -sd' ')"
      renamed="$(grep -c '^MOVED_TO incoming\.bin$' "$demo/incoming-events.txt")"
      if [ -f "$fetched" ] && [ "$(sha256_of "$offered")" = "$(sha256_of "$fetched")" ] && [ "$(downloads_asked offered/incoming.bin)" = 1 ] &&
        [ -z "$partial" ] && [ "$renamed" = 1 ]; then
        pass "the watched download: incoming.bin fetched once, byte for byte, no partial file ever under its name"
      else
        fail "the watched download: incoming.bin asked for $(downloads_asked offered/incoming.bin) times, equal to the offered file: $([ "$(sha256_of "$offered")" = "$(sha256_of "$fetched")" ] && echo yes || echo no), written under its final name: ${partial:-no}, renamed into it: $renamed times" \
          "$demo/journals/transfer.journal" "$demo/incoming-events.txt"
      fi
    else
      fail "page: the watched folders' delivery is not on ($(page_reports failed))" "$demo/page.json.err" \
        "$TESSARIN_USER_HOST_JOURNAL" "$user_log"
    fi
    stop_background "$inotify_pid"
    : >"$demo/gates/delivered"
    wait_for 300 page_ended
    echo "   -- what the page received (the watched folders' requests, a file chosen, an unchosen file, an upload and a download)"
    # Every message the page received: its context, and of progress events the percentage.
    python3 - "$demo/page-reports.jsonl" <<'EOF'
import json, sys
for line in open(sys.argv[1]):
    report = json.loads(line)
    kind, value = report["kind"], report["value"]
    if kind in ("active", "message"):
        try:
            message = json.loads(value)
        except ValueError:
            print("      page got: (unreadable)")
            continue
        content = message.get("content")
        detail = ""
        if isinstance(content, dict):
            keys = [k for k in ("status", "resultCode", "errorCode", "filelist", "transferId") if k in content]
            detail = " ".join("%s=%s" % (k, json.dumps(content[k])) for k in keys)
            if "bytesSent" in content and "totalBytes" in content:
                sent, total = int(content["bytesSent"] or 0), int(content["totalBytes"] or 0)
                detail += "%d%% (%d of %d bytes)" % (100 * sent // total if total else 0, sent, total)
        print("      page got: %s %s %s" % (message.get("type", ""), message.get("context", ""), detail))
    elif kind in ("step", "done", "failed", "closed"):
        print("      page: %s %s" % (kind, value))
EOF
    steps_done="$(page_reports step | paste -sd',')"
    # The session: its first frame the session-active event in the clear, and then every message in the
    # encrypted envelope, opened with the page's key; no frame the page could not read or open.
    session_verdict="$(python3 - "$demo/page-reports.jsonl" <<'EOF'
import json, sys
reports = [json.loads(line) for line in open(sys.argv[1]) if line.endswith("\n")]
kinds = [r["kind"] for r in reports]
problems = []
active = [r for r in reports if r["kind"] == "active"]
try:
    first = json.loads(active[0]["value"]) if active else {}
except ValueError:
    first = {}
if len(active) != 1 or first.get("context") != "session-active" or kinds[0] != "active":
    problems.append("the first frame is not the session-active event")
clear = [json.loads(r["value"]).get("context", "") for i, r in enumerate(reports)
         if r["kind"] == "message" and (i == 0 or kinds[i - 1] != "sealed")]
if clear:
    problems.append("%d messages came in the clear (%s)" % (len(clear), ", ".join(sorted(set(clear)))))
sealed = kinds.count("sealed")
if not sealed:
    problems.append("no encrypted message")
for kind in ("undecryptable", "unreadable"):
    if kind in kinds:
        problems.append("%d %s (%s)" % (kinds.count(kind), kind, [r["value"][:120] for r in reports if r["kind"] == kind][0]))
print("; ".join(problems) if problems else "%d messages, all encrypted and opened" % sealed)
sys.exit(1 if problems else 0)
EOF
)" && pass "the page's session with the browser server is active (session-active in the clear, then $session_verdict)" ||
      fail "the page's session with the browser server: $session_verdict" "$demo/page.json.err" "$user_log"
    for label in "file chosen" "unchosen file refused" "uploaded" "downloaded"; do
      case ",$steps_done," in
        *",$label,"*) ;;
        *) fail "page: not $label ($(page_reports failed))" "$demo/page.json.err" "$user_log" "$client_log" ;;
      esac
    done
    # The warnings the page got, by the step they came in, and the prompts the host was asked.
    warnings="$(python3 - "$demo/page-reports.jsonl" <<'EOF'
import json, sys
step, warned = "before any step", []
for line in open(sys.argv[1]):
    report = json.loads(line)
    if report["kind"] == "step":
        step = report["value"]
    elif report["kind"] == "message":
        try:
            message = json.loads(report["value"])
        except ValueError:
            continue
        if message.get("context") == "cte_plugin_warn":
            # the step this warning came in is the next one to end
            warned.append([step, (message.get("content") or {}).get("errorCode", "")])
print(" ".join("%s:%s" % (after.replace(" ", "_"), code) for after, code in warned))
EOF
)"
    prompts="$(grep -o '"call":"handleUserCommandRequest".*' "$TESSARIN_USER_HOST_JOURNAL" 2>/dev/null | grep -oE '"type":(2|3|22)[,}]' | tr -d '",}' | paste -sd' ')"
    echo "      warnings (after the step named): ${warnings:-none}; prompts: ${prompts:-none}"
    if [ "$warnings" = "file_chosen:PropertyException-INJECTED_FILE_ENTRIES_FOUND" ] && [ "$prompts" = "type:2" ]; then
      pass "page: no warning and no prompt on the happy path; the unchosen file alone was warned of, and the user asked once"
    else
      fail "page: the warnings and prompts are not exactly the unchosen file's one (warnings: ${warnings:-none}; prompts: ${prompts:-none})" \
        "$TESSARIN_USER_HOST_JOURNAL"
    fi
    if ! page_step_done "unchosen file refused"; then
      fail "the unchosen file's upload was not refused, so what reached the server is not judged" "$demo/page.json.err"
    elif grep -q "unchosen\.bin" "$demo/journals/transfer.journal" || [ -n "$(find "$demo/transfer-root" -name unchosen.bin)" ]; then
      fail "the unchosen file reached the transfer server" "$demo/journals/transfer.journal"
    else
      pass "nothing of the unchosen file reached the transfer server"
    fi
    stored="$demo/transfer-root/uploads/upload.bin"
    echo "      SHA-256 of the upload: $(sha256_of "$upload_file") (original), $(sha256_of "$stored") (stored by the server)"
    [ "$(uploads_stored upload.bin)" = 1 ] && [ "$(sha256_of "$upload_file")" = "$(sha256_of "$stored")" ] &&
      pass "the page's upload: the server stored the chosen file once, byte for byte" ||
      fail "the page's upload: stored $(uploads_stored upload.bin) times, or not the chosen file" "$demo/journals/transfer.journal"
    offered="$demo/transfer-root/offered/sample.bin" downloaded="$HOME/Downloads/sample.bin"
    echo "      SHA-256 of the download: $(sha256_of "$offered") (offered), $(sha256_of "$downloaded") (in ~/Downloads)"
    [ "$(downloads_asked offered/sample.bin)" = 1 ] && [ -f "$downloaded" ] && [ "$(sha256_of "$offered")" = "$(sha256_of "$downloaded")" ] &&
      pass "the page's download: fetched once into ~/Downloads, byte for byte" ||
      fail "the page's download: asked for $(downloads_asked offered/sample.bin) times, or $downloaded is not the offered file" "$demo/journals/transfer.journal" "$client_log"
    [ -s "$demo/page.png" ] && echo "      screenshot of the page's reports: $demo/page.png"
  fi
elif [ "$page_ready" = 1 ]; then
  fail "the page steps did not run: no user host runs" "$user_log"
fi

# --- step: shutdown ------------------------------------------------------------------------------
echo
echo "== shutdown: the desktop's Quit (\"shutdown\" to the client on the local link)"
launcher_runs() { grep -c 'Starting Tessarin launcher' "$launcher_log" 2>/dev/null; }
watchdog_told() { grep -q "Got quit event from the Tessarin App" "$watchdog_log" 2>/dev/null; }
if [ -z "$(pids_of "$app/$client_name")" ]; then
  fail "no transfer client runs to be told to quit" "$client_log"
else
  as_user "${program[quit]}" --application-folder "$app" --port "$api_port" >"$demo/quit.out" 2>&1
  quit_status=$?
  if [ "$quit_status" != 0 ]; then
    fail "the client did not answer \"shutdown\" with ok (exit $quit_status)" "$demo/quit.out" "$client_log"
  elif ! wait_for 30 watchdog_told; then
    fail "waited 30 s for the watchdog to be told \"shut_down\"" "$watchdog_log" "$client_log"
  else
    pass "the client answered \"shutdown\" and told the watchdog \"shut_down\""
  fi
  # Once the client has said ok, the user interface ends itself: the host's orderly end on SIGTERM.
  host_pids="$(pids_of "$app/$user_name")"
  [ -n "$host_pids" ] && kill -TERM $host_pids
  launches_before="$(launcher_runs)"
  if wait_for 30 no_demo_process && sleep 1 && no_demo_process && [ "$(launcher_runs)" = "$launches_before" ]; then
    pass "no process of the application folder is left, and no launcher ran again"
  else
    fail "waited 30 s for every process of the demo home to end, no launcher started (still: $(demo_pids | paste -sd' '))" \
      "$client_log" "$watchdog_log" "$TESSARIN_USER_HOST_JOURNAL"
  fi
  if [ "$host_built" = 1 ]; then
    # The library's end: after its start, exactly "stop", "cleanup" and "finalize" of the three, in this
    # order, each answering 0, and "ended" the journal's last line.
    teardown="$(python3 - "$TESSARIN_USER_HOST_JOURNAL" <<'EOF'
import json, sys
lines = [json.loads(line) for line in open(sys.argv[1]) if line.strip()]
steps = [(l.get("call"), l.get("value")) for l in lines if l.get("event") == "step"]
calls = [call for call, _ in steps]
after = steps[calls.index("start") + 1:] if "start" in calls else []
seen = [(call, value) for call, value in after if call in ("stop", "cleanup", "finalize")]
print(" ".join("%s=%s" % (call, value) for call, value in seen) or "none of stop, cleanup, finalize")
sys.exit(0 if seen == [("stop", 0), ("cleanup", 0), ("finalize", 0)] and lines and lines[-1].get("event") == "ended" else 1)
EOF
)"
    if [ $? = 0 ]; then
      pass "the user host took the library down in order (stop, cleanup, finalize)"
    else
      fail "the host's journal does not end with the library's orderly end (after start: $teardown)" "$TESSARIN_USER_HOST_JOURNAL" "$user_log"
    fi
  fi
fi

# --- the end: the product's logs and the modes of its files ------------------------------------------
echo
echo "== the product's logs and files (the application folder $app)"
# Every WARN or ERROR line of the programs' logs in the demo home fails the run, but for the lines this
# path asks for: each a regular expression (on the line from its "[Logger-LEVEL]" on), with its reason.
expected_log_lines=(
  # The page asks to upload a file the user never chose; the user answers no to the prompt, and the
  # transfer is cancelled with the files named.
  '^\[ApiTransferAdapter-WARN\] Transfer page-[0-9a-f-]+ was cancelled because the user rejected the following .*unchosen\.bin'
)
if log_verdict="$(python3 - "$home" "${expected_log_lines[@]}" <<'EOF'
import os, re, sys
home, expected = sys.argv[1], [re.compile(p) for p in sys.argv[2:]]
level = re.compile(r"\[[^\]\s]+-(WARN|ERROR)\] ")
logs, unexpected, allowed = 0, [], 0
for folder, _, names in os.walk(home):
    for name in sorted(names):
        if not name.endswith(".log"):
            continue
        path = os.path.join(folder, name)
        logs += 1
        for line in open(path, errors="replace"):
            found = level.search(line)
            if not found:
                continue
            text = line[found.start():].rstrip("\n")
            if any(p.search(text) for p in expected):
                allowed += 1
            else:
                unexpected.append("%s: %s" % (os.path.relpath(path, home), line.rstrip("\n")[:400]))
if not logs:
    print("no log in %s" % home); sys.exit(1)
if unexpected:
    print("%d WARN or ERROR lines not asked for:" % len(unexpected))
    for line in unexpected:
        print("      | " + line)
    sys.exit(1)
print("%d logs, %d WARN or ERROR lines, each one this path asks for" % (logs, allowed))
EOF
)"; then
  pass "the product's logs: no WARN or ERROR line but those the path asks for ($log_verdict)"
else
  fail "the product's logs: $log_verdict"
fi
# What the product leaves in its folder is its user's alone: every file 0600 (0700 a program) and
# every folder 0700, whatever the umask (its programs run with umask 022).
open_modes="$(find "$app" \( -perm /077 -o ! -user "$run_uid" \) -printf '%M %u %P\n' 2>/dev/null)"
if [ -d "$app" ] && [ -z "$open_modes" ]; then
  pass "the application folder and everything in it are the run user's alone (no group or other right, $(find "$app" | wc -l) entries)"
else
  fail "the application folder holds entries open to others or owned by another: $(paste -sd';' <<<"${open_modes:-the folder is missing}")"
fi

# --- the end: the stand-ins' journals -----------------------------------------------------------------
finish
journals="$demo/journals"
if [ -f "$journals/analytics.journal" ]; then
  echo
  echo "== the stand-ins' journals ($journals)"
  # The events' actions ("ea") in arrival order.
  events="$(python3 - "$journals/analytics.journal" <<'PYTHON'
import json, sys
actions = []
for line in open(sys.argv[1]):
    if " POST " not in line:
        continue
    try:
        actions.append(json.loads(line.split(" ", 3)[3]).get("ea", "?"))
    except (ValueError, IndexError, AttributeError):
        actions.append("?")
print(" ".join(actions))
PYTHON
)"
  echo "      analytics events: ${events:-none}"
  case " $events " in
    *" install-start "*"install-success "*) pass "analytics got the installation's events through the proxy" ;;
    *) fail "analytics did not get \"install-start\" then \"install-success\"" "$journals/analytics.journal" ;;
  esac
  ended=1
  for name in analytics portal proxy transfer update watched; do
    journal="$journals/$name.journal"
    if [ ! -f "$journal" ]; then
      ended=0
      fail "the $name stand-in left no journal $journal"
    elif [ "$(tail -n 1 -- "$journal" | sed 's/^[^ ]* //')" != "stopped by signal 15" ]; then
      ended=0
      fail "the journal $journal does not end with the stand-in's stop" "$journal"
    fi
  done
  [ "$ended" = 1 ] && pass "every stand-in stopped by its signal and closed its journal"
  tunnels="$(grep -c ' -> ' "$journals/proxy.journal" 2>/dev/null)"
  if [ ! -f "$journals/proxy.journal" ] || grep -q ' refused' "$journals/proxy.journal"; then
    fail "the proxy was asked for names outside *.portal.test, or kept no journal" "$journals/proxy.journal"
  elif [ "${tunnels:-0}" = 0 ]; then
    fail "the proxy carried no tunnel: nothing reached the stand-ins through it" "$journals/proxy.journal"
  else
    pass "the proxy was asked for no name outside *.portal.test ($tunnels tunnels)"
  fi
else
  fail "the stand-ins left no journals in $journals"
fi
echo
echo "$passed passed, $failed failed"
[ "$failed" = 0 ] && [ "$passed" -gt 0 ]
