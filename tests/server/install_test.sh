#!/bin/bash
# The installer and the password subcommand of the real binary, run as
# root inside private mount and network namespaces: tmpfs over /opt,
# /etc/systemd/system and /var/lib, and stand-ins for id, useradd, chown
# and systemctl first on PATH that record their arguments and exit with the
# status a case asks for. Nothing outside the namespaces is touched.
# Usage: install_test.sh path/to/VantorelRelay
set -u
bin=$(realpath "$1")

if [ -z "${INSTALL_TEST_INSIDE:-}" ]; then
  if [ "$(id -u)" -ne 0 ] || ! unshare -m -n true 2>/dev/null; then
    echo "skipped: needs root and mount/network namespaces"
    exit 77
  fi
  [ -d /etc/systemd/system ] || { echo "skipped: no /etc/systemd/system to mount over"; exit 77; }
  exec env INSTALL_TEST_INSIDE=1 unshare -m -n --propagation private "$0" "$@"
fi

mount -t tmpfs tmpfs /opt && mount -t tmpfs tmpfs /etc/systemd/system && mount -t tmpfs tmpfs /var/lib || exit 1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export SCRATCH=$scratch
mkdir "$scratch/bin"
for name in id useradd chown systemctl; do
  cat > "$scratch/bin/$name" <<'STANDIN'
#!/bin/sh
name=$(basename "$0")
{ printf '%s' "$name"; for a in "$@"; do printf ' [%s]' "$a"; done; echo; } >> "$SCRATCH/calls"
{ printf '%s:' "$name"
  [ -f /opt/vantorel/VantorelRelay ] && printf ' prog'
  [ -f /var/lib/vantorel-relay/panel-password ] && printf ' pw'
  [ -f /etc/systemd/system/vantorel-relay.service ] && printf ' unit'
  echo; } >> "$SCRATCH/state"
# exit.NAME.ARG.N answers the Nth call with that first argument only;
# out.NAME.ARG.N (or out.NAME.ARG) is what it writes in place of the noise.
n=$(($(cat "$SCRATCH/count.$name.$1" 2>/dev/null || echo 0) + 1))
echo "$n" > "$SCRATCH/count.$name.$1"
said=""
for f in "$SCRATCH/out.$name.$1.$n" "$SCRATCH/out.$name.$1"; do
  [ -f "$f" ] && { cat "$f"; said=1; break; }
done
[ -n "$said" ] || echo "noise on stdout"
echo "noise on stderr" >&2
for f in "$SCRATCH/exit.$name.$1.$n" "$SCRATCH/exit.$name.$1" "$SCRATCH/exit.$name"; do
  [ -f "$f" ] && exit "$(cat "$f")"
done
exit 0
STANDIN
  chmod 755 "$scratch/bin/$name"
done
export PATH="$scratch/bin:$PATH"
ln -s "$bin" "$scratch/relay-link"  # the installer resolves links to its own file

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
check() {  # check NAME WANT GOT
  [ "$2" = "$3" ] || fail "$1: want [$2] got [$3]"
}
modeOf() { stat -c %a "$1" 2>/dev/null; }
inodeOf() { stat -c %i "$1" 2>/dev/null; }

# run PROGRAM ARGS...: sets out and rc; calls and state start afresh.
run() {
  rm -f "$scratch/calls" "$scratch/state" "$scratch"/count.*
  touch "$scratch/calls" "$scratch/state"
  out=$(timeout 30 "$@" 2>"$scratch/stderr"; echo "rc=$?")
  rc=${out##*rc=}
  out=${out%rc=*}
  [ -s "$scratch/stderr" ] && fail "$*: wrote to stderr: $(cat "$scratch/stderr")"
  return 0
}
nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)
# checkOut NAME WANT: the whole output is WANT and one line feed.
checkOut() { check "$1" "$2"$'\n' "$out"; }

unitWant='[Unit]
Description=Vantorel co-op relay
After=network-online.target
Wants=network-online.target

[Service]
Type=notify
NotifyAccess=all
ExecStart=/opt/vantorel/VantorelRelay --server
ExecReload=/bin/sh -c '\''kill -USR2 $MAINPID'\''
User=vantorel
Restart=always
RestartSec=3
NoNewPrivileges=yes
ProtectSystem=strict
ProtectHome=yes
ReadWritePaths=/var/lib/vantorel-relay
PrivateTmp=yes
CapabilityBoundingSet=
PrivateDevices=yes
PrivateUsers=yes
ProtectKernelTunables=yes
ProtectKernelModules=yes
ProtectKernelLogs=yes
ProtectClock=yes
ProtectControlGroups=yes
ProtectHostname=yes
ProtectProc=invisible
ProcSubset=pid
RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX AF_NETLINK
RestrictNamespaces=yes
RestrictRealtime=yes
RestrictSUIDSGID=yes
LockPersonality=yes
MemoryDenyWriteExecute=yes
SystemCallArchitectures=native
SystemCallFilter=@system-service
SystemCallFilter=~@privileged @resources
UMask=0077

[Install]
WantedBy=multi-user.target'

# No way out of the namespace, so no public address: the summary says where
# to find it.
summary() {  # summary STARTED-LINE PASSWORD
  printf '%s\n' "Installing the Vantorel relay..." "" "$1" "" \
    "  Address for the app (Multi-player > Relay server):  not known yet, see below" \
    "  Panel:     https://<that address>:47621   (your browser warns once: Advanced > Proceed)" \
    "  Password:  $2" "" \
    "This server's public address is not known yet: your cloud provider's console shows it (the machine's public or external IP), or run on the server:  curl -4 https://ifconfig.me" "" \
    "Open TCP ports 47620 and 47621 to the internet, in this server's firewall and in your cloud provider's (how: \"3. Open the firewall\" in the release's README.md)." \
    "Forgot the password?  sudo /opt/vantorel/VantorelRelay password"
}
uninstalled="The relay is stopped and removed.
Still there: the user vantorel, the folder /opt/vantorel, and /var/lib/vantorel-relay with the panel password and certificate (a new install uses them again). To remove them too:
  sudo userdel vantorel
  sudo rm -r /var/lib/vantorel-relay /opt/vantorel"
done_line="Done! The relay is running and starts by itself after every reboot."
not_started="Installed, but it didn't start. See why with:  sudo journalctl -u vantorel-relay -n 30"
calls_tail='chown [-R] [vantorel:] [/var/lib/vantorel-relay]
systemctl [daemon-reload]
systemctl [enable] [vantorel-relay]
systemctl [restart] [--no-block] [vantorel-relay]
systemctl [is-active] [--quiet] [vantorel-relay]
systemctl [is-active] [--quiet] [vantorel-relay]'
# The look before anything is changed: is the service running already?
first_look='systemctl [is-active] [--quiet] [vantorel-relay]'
show='systemctl [show] [-p] [MainPID] [-p] [StatusText] [vantorel-relay]'
restart_hint="Restart it to run this version (sudo systemctl restart vantorel-relay): that ends the games in progress."
# stopped: the service is not running when install starts.
stopped() { echo 3 > "$scratch/exit.systemctl.is-active.1"; }

echo "== password before any install"
run "$bin" password
checkOut "no file: output" "No password yet. Run: sudo ./VantorelRelay install"
check "no file: status" 1 "$rc"
run "$bin" metrics-token
checkOut "no token: output" "No metrics token yet. Run: sudo ./VantorelRelay install"
check "no token: status" 1 "$rc"

echo "== install refuses arguments: the service's ports and files are fixed"
while IFS='|' read -r args given; do
  run "$bin" install $args
  checkOut "install $args" "install takes no arguments (given: $given). The service always runs the relay on port 47620 and its panel on 47621, with the password in /var/lib/vantorel-relay. Run:  sudo ./VantorelRelay install"
  check "install $args: status" 1 "$rc"
  check "install $args: no commands" "" "$(cat "$scratch/calls")"
  [ -e /opt/vantorel ] && fail "install $args: made /opt/vantorel"
done <<'CASES'
47630|47630
--password-file=/elsewhere 8000|--password-file=/elsewhere 8000
--server|--server
CASES

echo "== first install, no vantorel user yet"
echo 1 > "$scratch/exit.id"
run "$scratch/relay-link" install
rm "$scratch/exit.id"
pw=$(cat /var/lib/vantorel-relay/panel-password 2>/dev/null)
[[ $pw =~ ^([a-hjkmnp-z2-9]{4}-){3}[a-hjkmnp-z2-9]{4}$ ]] || fail "made password [$pw]"
checkOut "first: output" "$(summary "$done_line" "$pw")"
check "first: status" 0 "$rc"
check "first: calls" "id [vantorel]
useradd [--system] [--no-create-home] [--shell] [/usr/sbin/nologin] [vantorel]
$calls_tail" "$(cat "$scratch/calls")"
check "first: order" "id:
useradd:
chown: prog pw
systemctl: prog pw unit
systemctl: prog pw unit
systemctl: prog pw unit
systemctl: prog pw unit
systemctl: prog pw unit" "$(cat "$scratch/state")"
cmp -s "$bin" /opt/vantorel/VantorelRelay || fail "first: program copy differs"
[ -e /opt/vantorel/VantorelRelay.new ] && fail "first: temporary copy left behind"
check "mode /opt/vantorel" 755 "$(modeOf /opt/vantorel)"
check "mode program" 755 "$(modeOf /opt/vantorel/VantorelRelay)"
check "mode data dir" 700 "$(modeOf /var/lib/vantorel-relay)"
check "mode password" 600 "$(modeOf /var/lib/vantorel-relay/panel-password)"
check "mode unit" 644 "$(modeOf /etc/systemd/system/vantorel-relay.service)"
check "unit text" "$(printf '%s\n' "$unitWant" | od -c)" "$(od -c < /etc/systemd/system/vantorel-relay.service)"
check "password file" "$(printf '%s\n' "$pw" | od -c)" "$(od -c < /var/lib/vantorel-relay/panel-password)"
token=$(cat /var/lib/vantorel-relay/metrics-token 2>/dev/null)
[[ $token =~ ^[A-Za-z0-9_-]{32}$ ]] || fail "made metrics token [$token]"
check "mode metrics token" 600 "$(modeOf /var/lib/vantorel-relay/metrics-token)"
case "$out" in *noise*) fail "a command's output reached the installer's" ;; esac

echo "== password subcommand"
run "$bin" password --password-file=/nonexistent
checkOut "password: output" "Panel password: $pw"
check "password: status" 0 "$rc"
# The data directory is the service user's: anyone else is told to use sudo.
run "${nobody[@]}" /opt/vantorel/VantorelRelay password
checkOut "password as nobody" "The password file /var/lib/vantorel-relay/panel-password can only be read as root. Run:  sudo /opt/vantorel/VantorelRelay password"
check "password as nobody: status" 1 "$rc"

echo "== metrics-token subcommand"
run "$bin" metrics-token --password-file=/nonexistent
checkOut "metrics-token: output" "$token"
check "metrics-token: status" 0 "$rc"
run "${nobody[@]}" /opt/vantorel/VantorelRelay metrics-token
checkOut "metrics-token as nobody" "The token file /var/lib/vantorel-relay/metrics-token can only be read as root. Run:  sudo /opt/vantorel/VantorelRelay metrics-token"
check "metrics-token as nobody: status" 1 "$rc"

echo "== systemd-analyze verify"
if command -v systemd-analyze >/dev/null; then
  # Only complaints about this unit count; the host's other units are not ours.
  v=$(SYSTEMD_LOG_LEVEL=warning systemd-analyze verify /etc/systemd/system/vantorel-relay.service 2>&1; echo "rc=$?")
  case "$v" in *rc=0) ;; *) fail "systemd-analyze verify: $v" ;; esac
  echo "$v" | grep -q 'vantorel-relay' && fail "systemd-analyze verify: $v"
  # The sandboxing: systemd rates the unit's exposure from 0 (safe) to 10.
  sec=$(systemd-analyze security --offline=yes /etc/systemd/system/vantorel-relay.service 2>&1)
  score=$(printf '%s\n' "$sec" | sed -n 's/.*Overall exposure level for vantorel-relay.service: \([0-9.]*\).*/\1/p')
  echo "systemd-analyze security: ${score:-none}"
  if [ -z "$score" ]; then
    fail "systemd-analyze security gave no score: $sec"
  elif ! awk -v s="$score" 'BEGIN { exit !(s <= 2.0) }'; then
    fail "systemd-analyze security rates the unit $score, above 2.0: $(printf '%s\n' "$sec" | grep '✗')"
  fi
else
  echo "systemd-analyze not found: verify and security skipped"
fi

echo "== second install, the service stopped: keeps the user and the password"
ino=$(inodeOf /opt/vantorel/VantorelRelay)
stopped
run "$bin" install
rm -f "$scratch"/exit.*
checkOut "second: output" "$(summary "$done_line" "$pw")"
check "second: status" 0 "$rc"
check "second: calls" "id [vantorel]
$first_look
$calls_tail" "$(cat "$scratch/calls")"
[ "$(inodeOf /opt/vantorel/VantorelRelay)" != "$ino" ] || fail "second: program not replaced"
check "second: metrics token kept" "$token" "$(cat /var/lib/vantorel-relay/metrics-token)"

# upgraded OUTCOME-STATUS: the service's main process 100 before the reload,
# and after it OUTCOME-STATUS with the main process given.
upgraded() {
  printf 'MainPID=100\nStatusText=Upgrading in place (request 1)\n' > "$scratch/out.systemctl.show.1"
  printf '%s\n' "$@" > "$scratch/out.systemctl.show"
}
upgrade_done="Done! Upgraded in place: the new version took over, with 3 games in progress kept."
upgrade_calls="id [vantorel]
$first_look
chown [-R] [vantorel:] [/var/lib/vantorel-relay]
systemctl [daemon-reload]
systemctl [enable] [vantorel-relay]
$show
systemctl [reload] [vantorel-relay]
$show"

echo "== install while the service runs: the new version takes over in place"
ino=$(inodeOf /opt/vantorel/VantorelRelay)
upgraded MainPID=200 "StatusText=Upgraded in place: 3 games kept"
run "$bin" install
rm -f "$scratch"/out.*
want=$(summary "$done_line" "$pw")
checkOut "in place: output" "${want/$done_line/$upgrade_done}"
check "in place: status" 0 "$rc"
check "in place: calls" "$upgrade_calls" "$(cat "$scratch/calls")"
[ "$(inodeOf /opt/vantorel/VantorelRelay)" != "$ino" ] || fail "in place: program not replaced"
check "in place: unit" "$unitWant" "$(cat /etc/systemd/system/vantorel-relay.service)"

echo "== the relay answers that it cannot upgrade in place"
upgraded MainPID=100 "StatusText=Upgrade failed (request 1): the new version (v9) refused the state: a reason"
run "$bin" install
rm -f "$scratch"/out.*
checkOut "refused: output" "Installing the Vantorel relay...
Couldn't upgrade in place: the new version (v9) refused the state: a reason. The relay goes on with the version it runs. $restart_hint"
check "refused: status" 1 "$rc"
check "refused: calls" "$upgrade_calls" "$(cat "$scratch/calls")"

echo "== the reload itself fails"
echo 1 > "$scratch/exit.systemctl.reload"
run "$bin" install
rm -f "$scratch"/exit.*
checkOut "reload fails: output" "Installing the Vantorel relay...
Couldn't upgrade the relay in place: exit status 1"
check "reload fails: status" 1 "$rc"

echo "== a running relay of a version that cannot upgrade in place is left alone"
echo "stale" > /etc/systemd/system/vantorel-relay.service
ino=$(inodeOf /opt/vantorel/VantorelRelay)
run "$bin" install
checkOut "older: output" "Installing the Vantorel relay...
The running relay is a version that cannot upgrade in place, so it goes on as it is. $restart_hint"
check "older: status" 1 "$rc"
check "older: calls" "id [vantorel]
$first_look
chown [-R] [vantorel:] [/var/lib/vantorel-relay]
systemctl [daemon-reload]
systemctl [enable] [vantorel-relay]" "$(cat "$scratch/calls")"
[ "$(inodeOf /opt/vantorel/VantorelRelay)" != "$ino" ] || fail "older: program not replaced for its next start"
check "older: unit replaced for its next start" "$unitWant" "$(cat /etc/systemd/system/vantorel-relay.service)"

echo "== install from the installed copy"
echo "stale" > /etc/systemd/system/vantorel-relay.service
ino=$(inodeOf /opt/vantorel/VantorelRelay)
stopped
run /opt/vantorel/VantorelRelay install
rm -f "$scratch"/exit.*
checkOut "self: output" "$(summary "$done_line" "$pw")"
check "self: status" 0 "$rc"
check "self: program untouched" "$ino" "$(inodeOf /opt/vantorel/VantorelRelay)"
check "self: unit rewritten" "$unitWant" "$(cat /etc/systemd/system/vantorel-relay.service)"
check "self: calls" "id [vantorel]
$first_look
$calls_tail" "$(cat "$scratch/calls")"

echo "== failures: name exit-file status, want output after the first line, want status"
while IFS='|' read -r name file code want wantrc; do
  echo "$code" > "$scratch/$file"
  stopped
  run "$bin" install
  rm -f "$scratch/exit.systemctl.is-active.1"
  rm -f "$scratch/$file"
  checkOut "$name: output" "Installing the Vantorel relay...
$want"
  check "$name: status" "$wantrc" "$rc"
done <<CASES
daemon-reload fails|exit.systemctl.daemon-reload|1|Couldn't reload systemd: exit status 1|1
restart fails|exit.systemctl.restart|5|Couldn't start the relay: exit status 5|1
CASES
# useradd runs only when id fails: its case needs both.
echo 1 > "$scratch/exit.id"; echo 9 > "$scratch/exit.useradd"
run "$bin" install
rm -f "$scratch/exit.id" "$scratch/exit.useradd"
checkOut "useradd fails: output" "Installing the Vantorel relay...
Couldn't create the vantorel user: exit status 9"
check "useradd fails: status" 1 "$rc"
check "useradd fails: calls stop" "id [vantorel]
useradd [--system] [--no-create-home] [--shell] [/usr/sbin/nologin] [vantorel]" "$(cat "$scratch/calls")"
echo 1 > "$scratch/exit.systemctl.daemon-reload"
stopped
run "$bin" install
rm -f "$scratch/exit.systemctl.daemon-reload" "$scratch/exit.systemctl.is-active.1"
check "daemon-reload fails: calls stop" "id [vantorel]
$first_look
chown [-R] [vantorel:] [/var/lib/vantorel-relay]
systemctl [daemon-reload]" "$(cat "$scratch/calls")"

echo "== ignored failures and a service that does not start"
echo 1 > "$scratch/exit.chown"; echo 1 > "$scratch/exit.systemctl.enable"; echo 3 > "$scratch/exit.systemctl.is-active"
run "$bin" install
rm -f "$scratch/exit.chown" "$scratch/exit.systemctl.enable" "$scratch/exit.systemctl.is-active"
checkOut "not started: output" "$(summary "$not_started" "$pw")"
check "not started: status" 0 "$rc"

echo "== a service that is up at the first look and gone at the second"
stopped
echo 3 > "$scratch/exit.systemctl.is-active.3"
run "$bin" install
rm -f "$scratch"/exit.*
checkOut "gone at the second look: output" "$(summary "$not_started" "$pw")"
check "gone at the second look: status" 0 "$rc"
check "gone at the second look: calls" "id [vantorel]
$first_look
$calls_tail" "$(cat "$scratch/calls")"
stopped
echo 3 > "$scratch/exit.systemctl.is-active.2"
run "$bin" install
rm -f "$scratch"/exit.*
checkOut "down at the first look: output" "$(summary "$not_started" "$pw")"
check "down at the first look: one look after the start" 2 "$(grep -c 'is-active' "$scratch/calls")"

echo "== a search path without /usr/sbin (su without -)"
# useradd only where the system keeps it: a stand-in mounted over the real
# one, which is never run; the rest of the stand-ins and what they use on PATH.
mkdir "$scratch/nosbin"
for name in id chown systemctl; do ln -s "$scratch/bin/$name" "$scratch/nosbin/$name"; done
for tool in basename cat; do ln -s "$(command -v $tool)" "$scratch/nosbin/$tool"; done
if [ -e /usr/sbin/useradd ] && mount --bind "$scratch/bin/useradd" /usr/sbin/useradd; then
  echo 1 > "$scratch/exit.id"
  stopped
  run env PATH="$scratch/nosbin" "$bin" install
  rm -f "$scratch"/exit.*
  umount /usr/sbin/useradd
  checkOut "no /usr/sbin on PATH: output" "$(summary "$done_line" "$pw")"
  check "no /usr/sbin on PATH: calls" "id [vantorel]
useradd [--system] [--no-create-home] [--shell] [/usr/sbin/nologin] [vantorel]
$first_look
$calls_tail" "$(cat "$scratch/calls")"
else
  fail "could not put a stand-in over /usr/sbin/useradd"
fi

echo "== refusals without superuser rights"
for sub in install uninstall; do
  run "${nobody[@]}" /opt/vantorel/VantorelRelay $sub
  checkOut "$sub as nobody" "Run it with sudo:  sudo ./VantorelRelay $sub"
  check "$sub as nobody: status" 1 "$rc"
  check "$sub as nobody: no commands" "" "$(cat "$scratch/calls")"
done

echo "== uninstall twice"
for i in 1 2; do
  run "$bin" uninstall
  checkOut "uninstall $i: output" "$uninstalled"
  check "uninstall $i: status" 0 "$rc"
  check "uninstall $i: calls" "systemctl [disable] [--now] [vantorel-relay]
systemctl [daemon-reload]" "$(cat "$scratch/calls")"
  [ -e /etc/systemd/system/vantorel-relay.service ] && fail "uninstall $i: unit left"
  [ -e /opt/vantorel/VantorelRelay ] && fail "uninstall $i: program left"
  [ -d /opt/vantorel ] || fail "uninstall $i: /opt/vantorel removed"
  check "uninstall $i: password kept" "$pw" "$(cat /var/lib/vantorel-relay/panel-password)"
done

echo "== password file edge cases"
: > /var/lib/vantorel-relay/panel-password
run "$bin" password
checkOut "empty file" "Panel password: "
check "empty file: status" 0 "$rc"
printf '  short \n' > /var/lib/vantorel-relay/panel-password
run "$bin" password
checkOut "short file is shown whatever its length" "Panel password: short"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all installer checks passed"
