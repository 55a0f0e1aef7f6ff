#!/bin/bash
# The release tarball as an operator meets it, on a bare Debian 12 root
# (debootstrap minbase with OpenSSL, CA certificates and systemd; no Boost,
# no RE2, no compiler), inside private mount and network namespaces: the
# README's download, checksum and unpack lines run as written against a
# local web server; the program runs in server mode and in desktop mode,
# hosts a game, a player joins and bytes go both ways, LIST answers and the
# panel answers; then the README's install line runs in the root, with a
# stand-in for systemctl (nothing is booted here) and the root's own id,
# useradd and chown, from a search path without /usr/sbin.
# Usage: root_test.sh PROGRAM SOURCE-DIR
set -u
program=$(realpath "$1")
src=$(realpath "$2")
. "$src/tests/release/root_lib.sh"
enterPrivate ROOT_TEST_INSIDE "$@"

ip link set lo up
layRoot
mount -t proc proc "$r/proc"
mount --rbind /dev "$r/dev"
pids=""
cleanup() {
  for p in $pids; do kill "$p" 2>/dev/null; done
  for p in $pids; do wait "$p" 2>/dev/null; done
  umount -R "$r/dev" "$r/proc" 2>/dev/null
}
trap cleanup EXIT

echo "== the root has nothing the program is built with"
check "packages the program is built with" "" "$(builtWith)"

echo "== the README's lines against a local web server"
packInto "$scratch/dist"
python3 -m http.server 8080 --bind 127.0.0.1 --directory "$scratch/dist" >"$scratch/http.log" 2>&1 &
pids="$pids $!"
for i in $(seq 50); do curl -fs -o /dev/null http://127.0.0.1:8080/SHA256SUMS && break; sleep 0.1; done
# The indented lines of the README's download section: three to install,
# two to check the download.
mapfile -t lines < <(awk '/^#/{on = /^## Download and install/} on && /^    [^ ]/{sub(/^    /, ""); print}' "$src/README.md")
check "README: install and checksum lines" 5 "${#lines[@]}"
export BASE=http://127.0.0.1:8080
home=$r/root
(cd "$home" && bash -ec "${lines[0]}" 2>/dev/null) || fail "README line failed: ${lines[0]}"
(cd "$home" && bash -ec "${lines[3]}" 2>/dev/null) || fail "README line failed: ${lines[3]}"
sums=$(cd "$home" && bash -ec "${lines[4]}" 2>&1) || fail "README checksum line failed: $sums"
check "README checksum output" "VantorelRelay-linux-x86_64.tar.gz: OK" "$sums"
(cd "$home" && bash -ec "${lines[1]}") || fail "README line failed: ${lines[1]}"
check "tarball holds" "README.md
VantorelRelay" "$(tar -tzf "$home/VantorelRelay-linux-x86_64.tar.gz" | sort)"
echo "program: $(stat -c %s "$home/VantorelRelay") bytes"
echo "libraries it loads on the root:"
chroot "$r" /lib64/ld-linux-x86-64.so.2 --list /root/VantorelRelay | sed 's/^/  /'

# relay NAME ARGS...: starts the unpacked program in the root; its output
# goes to $scratch/NAME.log and its pid to $relay.
relay() {
  local name=$1
  shift
  chroot "$r" /root/VantorelRelay "$@" </dev/null >"$scratch/$name.log" 2>&1 &
  relay=$!
  pids="$pids $relay"
}
stopRelay() {
  kill "$relay" 2>/dev/null
  wait "$relay" 2>/dev/null
  check "$1: exit status after terminate" 0 "$?"
}

echo "== server mode"
relay server --server --password-file=/root/panel-password
if waitFor "$scratch/server.log" "Panel: https://" 10; then
  python3 "$src/tests/release/operator_check.py" server --password-file "$home/panel-password" ||
    fail "server mode: the relay did not serve as it should"
else
  fail "server mode: no panel line in: $(cat "$scratch/server.log")"
fi
stopRelay server
grep -q "Relay listening on port 47620" "$scratch/server.log" || fail "server mode: no listening line"
sed 's/^/  | /' "$scratch/server.log"

echo "== desktop mode"
relay desktop --no-upnp --no-browser
if waitFor "$scratch/desktop.log" "Relay listening on port 47620" 10; then
  python3 "$src/tests/release/operator_check.py" desktop || fail "desktop mode: the relay did not serve as it should"
else
  fail "desktop mode: no listening line in: $(cat "$scratch/desktop.log")"
fi
stopRelay desktop
sed 's/^/  | /' "$scratch/desktop.log"

echo "== install in the root"
mkdir "$r/standin"
cat > "$r/standin/systemctl" <<'STANDIN'
#!/bin/sh
{ printf 'systemctl'; for a in "$@"; do printf ' [%s]' "$a"; done; echo; } >> /standin/calls
exit 0
STANDIN
printf '#!/bin/sh\nexec "$@"\n' > "$r/standin/sudo"
chmod 755 "$r/standin/systemctl" "$r/standin/sudo"
out=$(chroot "$r" env -i HOME=/root PATH=/standin:/usr/local/bin:/usr/bin:/bin \
  timeout 60 sh -c "cd /root && ${lines[2]}" 2>&1)
echo "$out" | sed 's/^/  | /'
case "$out" in
  *"Done! The relay is running and starts by itself after every reboot."*) ;;
  *) fail "install did not finish as it should" ;;
esac
pw=$(cat "$r/var/lib/vantorel-relay/panel-password" 2>/dev/null)
case "$out" in *"  Password:  $pw"*) ;; *) fail "install did not show the password of the file" ;; esac
grep -q '^vantorel:' "$r/etc/passwd" || fail "install made no vantorel user"
cmp -s "$home/VantorelRelay" "$r/opt/vantorel/VantorelRelay" || fail "installed program differs from the unpacked one"
check "password file owner and mode" "vantorel 600" "$(chroot "$r" stat -c '%U %a' /var/lib/vantorel-relay/panel-password)"
grep -qx 'ExecStart=/opt/vantorel/VantorelRelay --server' "$r/etc/systemd/system/vantorel-relay.service" ||
  fail "no unit file written"
check "systemctl calls" "systemctl [daemon-reload]
systemctl [enable] [vantorel-relay]
systemctl [restart] [vantorel-relay]
systemctl [is-active] [--quiet] [vantorel-relay]
systemctl [is-active] [--quiet] [vantorel-relay]" "$(cat "$r/standin/calls")"
finish
