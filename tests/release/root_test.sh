#!/bin/bash
# The release tarball as an operator meets it, on a bare Debian 12 root
# (debootstrap minbase with OpenSSL, CA certificates and systemd; no Boost,
# no RE2, no compiler), inside private mount and network namespaces: the
# README's download, checksum and unpack lines run as written against a
# local web server, and the tarball holds one folder with the program and
# the operator's README, whose checksum line works too; the program runs in
# server mode and in desktop mode, hosts a game, a player joins and bytes go
# both ways, LIST answers and the panel answers; then the README's install
# lines run in the root, and the operator's README's after them, with a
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
for i in $(seq 50); do curl -fs -o /dev/null "http://127.0.0.1:8080/$sums" && break; sleep 0.1; done
# The download section's lines: fetch, check, unpack, install. The root has
# no curl (a cloud server's Debian has), so the fetch lines run beside it in
# its /root, and the others in it, in one shell each: up to the cd, and from
# there on at the end, with a stand-in for systemctl.
mapfile -t lines < <(readmeLines "$src/README.md" "Download and install")
check "README: download lines" 6 "${#lines[@]}"
fetch="" early="" late=""
for l in "${lines[@]}"; do
  case "$l" in
    curl\ *) [ -z "$early$late" ] || fail "README: a fetch line after the others: $l"; fetch="$fetch$l"$'\n' ;;
    cd\ * | sudo\ *) late="$late$l"$'\n' ;;
    *) [ -z "$late" ] || fail "README: a line after the cd: $l"; early="$early$l"$'\n' ;;
  esac
done
export BASE=http://127.0.0.1:8080 VERSION=$version
home=$r/root
(cd "$home" && bash -ec "$fetch" 2>/dev/null) || fail "README fetch lines failed: $fetch"
out=$(chroot "$r" env -i HOME=/root PATH=/usr/bin:/bin VERSION="$version" sh -ec "cd /root; $early" 2>&1) ||
  fail "README check and unpack lines failed: $out"
check "README checksum output" "$tarball: OK" "$out"
check "tarball holds one folder" "$folder/
$folder/README.md
$folder/VantorelRelay" "$(tar -tzf "$home/$tarball" | sort)"
check "the folder's README is the operator's, version filled in" "$(operatorReadme)" "$(cat "$home/$folder/README.md")"
grep -q '@VERSION@' "$home/$folder/README.md" && fail "README: a version left unfilled"
grep -q 'scripts/' "$home/$folder/README.md" && fail "the operator's README names the developers' scripts"
# The operator's README checks the download the same way, in the same folder.
mapfile -t first < <(readmeLines "$home/$folder/README.md" "1. Check the download")
check "operator README: check line" 1 "${#first[@]}"
out=$(chroot "$r" env -i HOME=/root PATH=/usr/bin:/bin sh -ec "cd /root; ${first[0]}" 2>&1) || fail "operator README check line failed: $out"
check "operator README checksum output" "$tarball: OK" "$out"
echo "program: $(stat -c %s "$home/$folder/VantorelRelay") bytes"
echo "libraries it loads on the root:"
chroot "$r" /lib64/ld-linux-x86-64.so.2 --list "/root/$folder/VantorelRelay" | sed 's/^/  /'

# relay NAME ARGS...: starts the unpacked program in the root; its output
# goes to $scratch/NAME.log and its pid to $relay.
relay() {
  local name=$1
  shift
  chroot "$r" "/root/$folder/VantorelRelay" "$@" </dev/null >"$scratch/$name.log" 2>&1 &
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

echo "== install in the root, with the README's lines"
mkdir "$r/standin"
# Its service is active from the first start on, and a reload is an upgrade
# in place that went well: another main process, which says it kept no game.
cat > "$r/standin/systemctl" <<'STANDIN'
#!/bin/sh
{ printf 'systemctl'; for a in "$@"; do printf ' [%s]' "$a"; done; echo; } >> /standin/calls
case "$1" in
  reload) : > /standin/reloaded ;;
  show) if [ -e /standin/reloaded ]; then printf 'MainPID=2\nStatusText=Upgraded in place: 0 games kept\n'
        else printf 'MainPID=1\nStatusText=\n'; fi ;;
esac
exit 0
STANDIN
# A sudo that keeps the caller's search path, which has no /usr/sbin: the
# installer must find useradd where the system keeps it by itself.
printf '#!/bin/sh\nexec "$@"\n' > "$r/standin/sudo"
chmod 755 "$r/standin/systemctl" "$r/standin/sudo"
# installIn NAME LINES DONE: runs LINES in /root of the root as root from su
# without "-" (no /usr/sbin on the search path), which must say DONE; sets
# $out.
installIn() {
  out=$(chroot "$r" env -i HOME=/root PATH=/standin:/usr/local/bin:/usr/bin:/bin VERSION="$version" \
    timeout 60 sh -ec "cd /root; $2" 2>&1)
  echo "$out" | sed 's/^/  | /'
  case "$out" in
    *"$3"*) ;;
    *) fail "$1: install did not finish as it should" ;;
  esac
  pw=$(cat "$r/var/lib/vantorel-relay/panel-password" 2>/dev/null)
  case "$out" in *"  Password:  $pw"*) ;; *) fail "$1: install did not show the password of the file" ;; esac
}
installIn "README" "$late" "Done! The relay is running and starts by itself after every reboot."
grep -q '^vantorel:' "$r/etc/passwd" || fail "install made no vantorel user"
cmp -s "$home/$folder/VantorelRelay" "$r/opt/vantorel/VantorelRelay" || fail "installed program differs from the unpacked one"
check "password file owner and mode" "vantorel 600" "$(chroot "$r" stat -c '%U %a' /var/lib/vantorel-relay/panel-password)"
grep -qx 'ExecStart=/opt/vantorel/VantorelRelay --server' "$r/etc/systemd/system/vantorel-relay.service" ||
  fail "no unit file written"
check "systemctl calls" "systemctl [daemon-reload]
systemctl [enable] [vantorel-relay]
systemctl [restart] [--no-block] [vantorel-relay]
systemctl [is-active] [--quiet] [vantorel-relay]
systemctl [is-active] [--quiet] [vantorel-relay]" "$(cat "$r/standin/calls")"
# The operator's README installs the same way; a second install, with the
# service running, upgrades it in place.
mapfile -t second < <(readmeLines "$home/$folder/README.md" "2. Install")
check "operator README: install lines" "tar -xzf $tarball
cd $folder
sudo ./VantorelRelay install" "$(printf '%s\n' "${second[@]}")"
: > "$r/standin/calls"
installIn "operator README" "$(printf '%s\n' "${second[@]}")" \
  "Done! Upgraded in place: the new version took over, with 0 games in progress kept."
check "systemctl calls of the upgrade" "systemctl [is-active] [--quiet] [vantorel-relay]
systemctl [daemon-reload]
systemctl [enable] [vantorel-relay]
systemctl [show] [-p] [MainPID] [-p] [StatusText] [vantorel-relay]
systemctl [reload] [vantorel-relay]
systemctl [show] [-p] [MainPID] [-p] [StatusText] [vantorel-relay]" "$(cat "$r/standin/calls")"
finish
