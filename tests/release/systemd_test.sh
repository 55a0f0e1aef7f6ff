#!/bin/bash
# The installer under a real systemd: the bare Debian 12 root booted with
# systemd-nspawn in a private network, the release tarball checked and
# unpacked in it, and the operator's README's install lines run from a
# search path without /usr/sbin (a root shell from su without "-"). Checks
# that the service runs as its user with its sandboxing in force, that
# journald gets the log lines as they are written and with their
# priorities (the README's journalctl -p warning), that the HTTPS panel
# signs in with the password of the file, that the README's certificate
# check finds the fingerprint the panel shows and that it stays the same
# after systemctl restart and kill -9, that kill -9 brings the service back,
# that the README's upgrade is clean and upgrades the relay in place (so
# do an install of another version and systemctl reload) while games stream
# on, the service staying active and following its main pid, that install
# tells when a relay
# started by hand holds the ports, and what uninstall and the README's
# removal lines leave. Skips, saying so, where systemd-nspawn cannot boot
# the root.
# Usage: systemd_test.sh PROGRAM SOURCE-DIR
set -u
program=$(realpath "$1")
src=$(realpath "$2")
. "$src/tests/release/root_lib.sh"
command -v systemd-nspawn >/dev/null || { echo "skipped: no systemd-nspawn (package systemd-container)"; exit 77; }
enterPrivate SYSTEMD_TEST_INSIDE "$@"

t0=$(date +%s.%N)
elapsed() { awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f s", b - a }'; }
layRoot
packInto "$scratch/dist"
cp "$scratch/dist/$tarball" "$scratch/dist/$sums" "$r/root/"
tar -xzf "$scratch/dist/$tarball" -C "$r/root"
readme=$r/root/$folder/README.md
# The root has no sudo; the README's lines run through a stand-in.
sudoStandIn "$r/usr/bin/sudo"

systemd-nspawn -q -D "$r" --private-network --register=no --keep-unit -b --console=passive \
  >"$scratch/boot.log" 2>&1 &
nspawn=$!
cleanup() {
  kill "$nspawn" 2>/dev/null
  for i in $(seq 100); do kill -0 "$nspawn" 2>/dev/null || break; sleep 0.2; done
  kill -9 "$nspawn" 2>/dev/null
  wait "$nspawn" 2>/dev/null
}
trap cleanup EXIT

# The root's PID 1 is the child of systemd-nspawn that runs systemd.
init=""
state=""
for i in $(seq 600); do
  kill -0 "$nspawn" 2>/dev/null || break
  if [ -z "$init" ]; then
    for p in $(ps -o pid= --ppid "$nspawn"); do
      [ "$(cat /proc/$p/comm 2>/dev/null)" = systemd ] && init=$p
    done
  fi
  if [ -n "$init" ]; then
    state=$(nsenter -t "$init" -a systemctl is-system-running 2>/dev/null)
    case "$state" in running | degraded) break ;; esac
  fi
  sleep 0.1
done
case "$state" in
  running | degraded) echo "booted ($state) in $(elapsed)" ;;
  *)
    echo "skipped: systemd-nspawn could not boot the root here (state [${state}]):"
    tail -n 15 "$scratch/boot.log"
    exit 77
    ;;
esac
[ "$state" = degraded ] && nsenter -t "$init" -a systemctl --failed --no-pager --plain

# inside COMMAND...: runs in the booted root, with the root's search path.
inside() { nsenter -t "$init" -a env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root "$@"; }
unit=vantorel-relay
mainPid() { inside systemctl show -p MainPID --value $unit; }
active() { inside systemctl is-active --quiet $unit; }
done_line="Done! The relay is running and starts by itself after every reboot."
not_started="Installed, but it didn't start. See why with:  sudo journalctl -u vantorel-relay -n 30"

# asOperator LINES: runs LINES in one shell in /root, as root from su
# without "-" (no /usr/sbin on the search path); sets $out and $rc.
asOperator() {
  out=$(nsenter -t "$init" -a env -i PATH=/usr/bin:/bin HOME=/root timeout 60 sh -ec "cd /root; $1" 2>&1)
  rc=$?
  echo "$out" | sed 's/^/  | /'
}
section() { readmeLines "$readme" "$1"; }
install() { asOperator "$(section "2. Install")"; }

echo "== the README's check and install lines"
asOperator "$(section "1. Check the download")"
check "README check line" "$tarball: OK" "$out"
install
check "install: status" 0 "$rc"
case "$out" in *"$done_line"*) ;; *) fail "install: no [$done_line]" ;; esac
pw=$(cat "$r/var/lib/vantorel-relay/panel-password")
case "$out" in *"  Password:  $pw"*) ;; *) fail "install: did not show the password of the file" ;; esac
first_unit=$(cat "$r/etc/systemd/system/$unit.service")

echo "== the service runs as its user, sandboxed"
pid=$(mainPid)
[ -n "$pid" ] && [ "$pid" != 0 ] || fail "no main pid"
status=$(inside cat /proc/$pid/status)
uid=$(inside id -u vantorel)
check "service uid (real, effective, saved, fs)" "$uid $uid $uid $uid" "$(echo "$status" | awk '/^Uid:/ { print $2, $3, $4, $5 }')"
check "capability bounding set" "0000000000000000" "$(echo "$status" | awk '/^CapBnd:/ { print $2 }')"
check "no new privileges" 1 "$(echo "$status" | awk '/^NoNewPrivs:/ { print $2 }')"
check "system call filter (seccomp mode)" 2 "$(echo "$status" | awk '/^Seccomp:/ { print $2 }')"
[ "$(inside cat /proc/$pid/uid_map | awk '{ print $1, $2, $3; exit }')" = "0 0 4294967295" ] &&
  fail "the service shares the users of the system (no PrivateUsers)"
[ "$(inside readlink /proc/$pid/ns/mnt)" != "$(inside readlink /proc/1/ns/mnt)" ] ||
  fail "the service shares the system's mounts"
# What the service sees: no home folders, a read-only system but for its
# data, its own /tmp.
check "/root as the service sees it (ProtectHome)" 0 "$(inside stat -c %a /proc/$pid/root/root)"
mounts=$(inside cat /proc/$pid/mountinfo)
check "the service's / is read-only (ProtectSystem=strict)" ro "$(echo "$mounts" | awk '$5 == "/" { split($6, o, ","); print o[1] }')"
check "the service's data directory is writable" rw "$(echo "$mounts" | awk '$5 == "/var/lib/vantorel-relay" { split($6, o, ","); print o[1] }')"
check "the service's /tmp is its own" "" "$(inside sh -c "ls -A /proc/$pid/root/tmp")"
# The relay raises its descriptor limit to the hard one; the filter lets it.
check "open files: soft limit raised to the hard one" 1 \
  "$(inside cat /proc/$pid/limits | awk '/^Max open files/ { print ($4 == $5) }')"
sec=$(inside systemd-analyze security --no-pager $unit 2>&1)
score=$(printf '%s\n' "$sec" | sed -n "s/.*Overall exposure level for $unit.service: \([0-9.]*\).*/\1/p")
echo "systemd-analyze security of the running service: ${score:-none}"
awk -v s="${score:-99}" 'BEGIN { exit !(s <= 2.0) }' || fail "exposure [$score] above 2.0"

echo "== journald has the log lines"
journal() { inside journalctl -u $unit -o cat --no-pager; }
lines=$(journal)
echo "$lines" | grep -Eq '^[0-9]{2}:[0-9]{2}:[0-9]{2}  Relay listening on port 47620$' ||
  fail "journal: no listening line: $lines"
echo "$lines" | grep -qxE '[0-9:]{8}  Panel: https://<this server.s address>:47621 \(password in /var/lib/vantorel-relay/panel-password\)' ||
  fail "journal: no panel line: $lines"

echo "== journald has the lines' priorities"
# The README's line for what needs a look: the warnings and errors only.
mapfile -t look < <(section "4. Sign in and check the certificate" | grep -- '-p warning')
check "README: one journalctl -p warning line" 1 "${#look[@]}"
seen=""
for i in $(seq 50); do
  asOperator "${look[0]}" >/dev/null
  case "$out" in *"This server's public address is not known yet"*) seen=1; break ;; esac
  sleep 0.2
done
echo "$out" | sed 's/^/  | /'
[ -n "$seen" ] || fail "journalctl -p warning: no warning that the public address is not known: $out"
case "$out" in *"Couldn't find this server's public address"*) ;; *) fail "journalctl -p warning: no reachability warning" ;; esac
case "$out" in *"Relay listening"* | *"Panel certificate SHA-256"*) fail "journalctl -p warning shows info lines: $out" ;; esac
case "$out" in *"<"[346]">"*) fail "the priority prefix reached the journal's text: $out" ;; esac
journal | grep -q '^<' && fail "journal lines begin with a priority prefix"

echo "== the README's certificate check, and the same certificate after a restart"
mapfile -t certCheck < <(section "4. Sign in and check the certificate" | grep fingerprint)
check "README: one fingerprint line" 1 "${#certCheck[@]}"
# The fingerprint a TLS client sees, in the log's form.
served() {
  nsenter -t "$init" -n sh -c 'timeout 10 openssl s_client -connect 127.0.0.1:47621 </dev/null 2>/dev/null |
    openssl x509 -noout -fingerprint -sha256' | sed 's/.*=//'
}
logged() { asOperator "${certCheck[0]}" >/dev/null; echo "$out" | sed -n 's/.*Panel certificate SHA-256 fingerprint: //p' | tail -n 1; }
fp=$(logged)
echo "$fp" | grep -Eqx '([0-9A-F]{2}:){31}[0-9A-F]{2}' || fail "README fingerprint line found no fingerprint: $out"
echo "  fingerprint $fp"
check "the logged fingerprint is the served one" "$fp" "$(served)"
check "kept key and certificate: owner and mode" "vantorel 600
vantorel 600" "$(inside stat -c '%U %a' /var/lib/vantorel-relay/panel-key.pem /var/lib/vantorel-relay/panel-cert.pem)"
check "metrics token: owner and mode" "vantorel 600" "$(inside stat -c '%U %a' /var/lib/vantorel-relay/metrics-token)"
inside systemctl restart $unit
for i in $(seq 100); do [ "$(journal | grep -c 'Panel certificate SHA-256')" -ge 2 ] && break; sleep 0.1; done
check "fingerprint lines after a restart" 2 "$(journal | grep -c 'Panel certificate SHA-256')"
check "the fingerprint after systemctl restart" "$fp" "$(logged)"
check "the served fingerprint after systemctl restart" "$fp" "$(served)"
journal | grep -q "Panel certificate: the one kept in /var/lib/vantorel-relay, valid until " ||
  fail "journal: no line that the kept certificate is used"

echo "== a game and the HTTPS panel, with the password from the file"
serve() {
  nsenter -t "$init" -n python3 "$src/tests/release/operator_check.py" server \
    --password-file "$r/var/lib/vantorel-relay/panel-password" || fail "the service did not serve as it should"
}
before=$(mainPid)
serve
# Each line reaches the journal when it is written, not when a buffer fills.
for want in 'opened by 127.0.0.x, listed publicly' 'a player joined from 127.0.0.x' 'Panel: signed in from 127.0.0.x'; do
  seen=""
  for i in $(seq 20); do
    journal | grep -qF "$want" && { seen=1; break; }
    sleep 0.1
  done
  [ -n "$seen" ] || fail "journal: [$want] not there within 2 s"
done

# The reachability check ran inside the sandbox without ending the relay
# (a system call outside the filter would kill it): its result is logged a
# second time, by the same process.
seen=""
for i in $(seq 50); do
  [ "$(journal | grep -c "Couldn't find this server's public address")" -ge 2 ] && { seen=1; break; }
  sleep 0.2
done
[ -n "$seen" ] || fail "journal: no second check result after the recheck: $(journal)"
check "the same relay after the check" "$before" "$(mainPid)"

echo "== a new password when the file is gone"
rm "$r/var/lib/vantorel-relay/panel-password"
inside systemctl restart $unit
waitFor "$r/var/lib/vantorel-relay/panel-password" "-" 10 || fail "no new password file"
check "new password file owner and mode" "vantorel 600" "$(inside stat -c '%U %a' /var/lib/vantorel-relay/panel-password)"
new=$(cat "$r/var/lib/vantorel-relay/panel-password")
[ "$new" != "$pw" ] || fail "the password did not change"
echo "$new" | grep -Eqx '([a-hj-km-np-z2-9]{4}-){3}[a-hj-km-np-z2-9]{4}' || fail "new password [$new] not of the made form"
check "password subcommand" "Panel password: $new" "$(inside /opt/vantorel/VantorelRelay password 2>&1)"
for i in $(seq 50); do journal | grep -q "password in /var/lib" && [ "$(journal | grep -c 'Panel: https://')" -ge 2 ] && break; sleep 0.1; done
serve
pw=$new

echo "== kill -9 of the main pid"
old=$(mainPid)
inside sh -c "kill -9 $old"
back=""
for i in $(seq 150); do
  now=$(mainPid)
  if [ -n "$now" ] && [ "$now" != 0 ] && [ "$now" != "$old" ] && active; then back=$i; break; fi
  sleep 0.1
done
[ -n "$back" ] && echo "back after $((back / 10)).$((back % 10)) s with pid $now" || fail "the service did not come back after kill -9"
for i in $(seq 50); do [ -n "$(served)" ] && break; sleep 0.1; done
check "the fingerprint after kill -9" "$fp" "$(served)"

echo "== the README's upgrade, with this version for the new one: in place, while games go on"
stop="$scratch/stop-games"
nsenter -t "$init" -n python3 "$src/tests/release/operator_check.py" across --stop "$stop" \
  --password-file "$r/var/lib/vantorel-relay/panel-password" >"$scratch/across.log" 2>&1 &
games=$!
waitFor "$scratch/across.log" ready 20 || fail "the games did not start: $(cat "$scratch/across.log")"
kept="Done! Upgraded in place: the new version took over, with 3 games in progress kept."
before=$(mainPid)
asOperator "$(section "5. Upgrade" | sed "s/VantorelRelay-NEW/$folder/g")"
check "second install: status" 0 "$rc"
case "$out" in *"$kept"*"  Password:  $pw"*) ;; *) fail "second install: not upgraded in place, or another password" ;; esac
for i in $(seq 50); do [ -n "$(served)" ] && break; sleep 0.1; done
check "the fingerprint after the upgrade" "$fp" "$(served)"
check "second install: password file" "$pw" "$(cat "$r/var/lib/vantorel-relay/panel-password")"
check "second install: one vantorel user" 1 "$(grep -c '^vantorel:' "$r/etc/passwd")"
active || fail "second install: service not active"
[ -e "$r/opt/vantorel/VantorelRelay.new" ] && fail "second install: temporary copy left behind"
check "second install: the unit as the first wrote it" "$first_unit" "$(cat "$r/etc/systemd/system/$unit.service")"
after=$(mainPid)
[ "$after" != "$before" ] && [ "$after" != 0 ] || fail "second install: the main pid stayed $before"

echo "== an install of another version, then systemctl reload: in place both"
# The other version differs from this one in its version text only.
mkdir -p "$r/root/second"
python3 - "$r/root/$folder/VantorelRelay" "$r/root/second/VantorelRelay" <<'PATCH'
import os, subprocess, sys
v = subprocess.run([sys.argv[1], "--version"], capture_output=True, text=True).stdout.split()[1].encode()
data = open(sys.argv[1], "rb").read()
w = v[:-1] + (b"x" if v[-1:] != b"x" else b"y")
open(sys.argv[2], "wb").write(data.replace(v + b"\0", w + b"\0"))
os.chmod(sys.argv[2], 0o755)
PATCH
first=$(inside /root/$folder/VantorelRelay --version | cut -d' ' -f2)
second=$(inside /root/second/VantorelRelay --version | cut -d' ' -f2)
[ -n "$second" ] && [ "$second" != "$first" ] || fail "no second version ($first, $second)"
asOperator "cd second && ./VantorelRelay install"
check "install of another version: status" 0 "$rc"
case "$out" in *"$kept"*) ;; *) fail "install of another version: not upgraded in place with the games kept" ;; esac
third=$(mainPid)
[ "$third" != "$after" ] && [ "$third" != 0 ] || fail "install of another version: the main pid stayed $after"
check "the new main process runs the other version" "$second" "$(inside /proc/$third/exe --version | cut -d' ' -f2)"
journal | grep -qF "Upgraded in place to VantorelRelay $second from $first: 3 games" ||
  fail "journal: no line of the upgrade to the other version: $(journal | tail -5)"
inside systemctl reload $unit || fail "systemctl reload failed"
again=""
for i in $(seq 100); do
  now=$(mainPid)
  [ "$now" != "$third" ] && [ "$now" != 0 ] && active && { again=$now; break; }
  sleep 0.1
done
[ -n "$again" ] || fail "systemctl reload: the main pid stayed $third"
inside systemctl status $unit --no-pager | grep -q "Main PID: $again" || fail "systemctl status shows another main pid"
journal | grep -qF "Upgraded in place to VantorelRelay $second from $second: 3 games" ||
  fail "journal: no line of the reload's upgrade"
check "the fingerprint after the reload" "$fp" "$(served)"
touch "$stop"
wait "$games" || fail "the games across the upgrades: $(cat "$scratch/across.log")"
sed 's/^/  | /' "$scratch/across.log"
echo "upgraded in place three times: main pid $before, then $after, $third and $again"

echo "== the README's uninstall"
mapfile -t removal < <(section "6. Uninstall")
check "README: uninstall, then the removal lines" 3 "${#removal[@]}"
uninstall() {
  asOperator "${removal[0]}"
  check "uninstall: output" "The relay is stopped and removed.
Still there: the user vantorel, the folder /opt/vantorel, and /var/lib/vantorel-relay with the panel password and certificate (a new install uses them again). To remove them too:
$(printf '  %s\n' "${removal[@]:1}")" "$out"
  check "uninstall: status" 0 "$rc"
}
uninstall
active && fail "uninstall: the service still runs"
[ -e "$r/etc/systemd/system/$unit.service" ] && fail "uninstall: unit file left"
[ -e "$r/opt/vantorel/VantorelRelay" ] && fail "uninstall: program left"
[ -d "$r/opt/vantorel" ] || fail "uninstall: /opt/vantorel removed"
grep -q '^vantorel:' "$r/etc/passwd" || fail "uninstall: user removed"
check "uninstall: password file kept" "$pw" "$(cat "$r/var/lib/vantorel-relay/panel-password" 2>/dev/null)"

echo "== install while a relay started by hand holds both ports"
inside sh -c "echo \$\$ > /root/hand.pid; exec /root/$folder/VantorelRelay --server --password-file=/root/hand-password </dev/null >/root/hand.log 2>&1" &
hand_runner=$!
waitFor "$r/root/hand.log" "Panel: https://" 10 || fail "the relay by hand did not start: $(cat "$r/root/hand.log")"
# This time from a root shell without sudo: no /usr/sbin on the search path.
asOperator "cd $folder; ./VantorelRelay install"
check "ports taken: status" 0 "$rc"
case "$out" in *"$not_started"*) ;; *) fail "ports taken: install did not say it didn't start" ;; esac
inside sh -c 'kill "$(cat /root/hand.pid)"'
wait "$hand_runner" 2>/dev/null
up=""
for i in $(seq 100); do active && { up=$i; break; }; sleep 0.1; done
[ -n "$up" ] || fail "the service did not start once the ports were free"
pid=$(mainPid)
sleep 2.5
check "the service stays up once the ports are free" "$pid" "$(mainPid)"
uninstall
echo "== the README's removal lines"
asOperator "$(printf '%s\n' "${removal[@]:1}")"
check "removal lines: status" 0 "$rc"
grep -q '^vantorel:' "$r/etc/passwd" && fail "removal lines: the user is still there"
[ -e "$r/var/lib/vantorel-relay" ] && fail "removal lines: the data directory is still there"
[ -e "$r/opt/vantorel" ] && fail "removal lines: /opt/vantorel is still there"
echo "took $(elapsed)"
finish
