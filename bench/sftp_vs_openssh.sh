#!/usr/bin/env bash
# Our SFTP server beside OpenSSH's own (sshd with internal-sftp), each on a loopback port with
# temporary settings, both driven by OpenSSH's sftp client with aes128-gcm@openssh.com: a 1 GiB
# file from the page cache and a folder of 1,000 files of 4 KiB, down and up. Then the resident
# memory of our server with one and with 100 idle signed-in sessions.
#
#   bench/sftp_vs_openssh.sh [<bench build folder>]     (needs <folder>/bench/sftp_serve)
#
# Ours signs in with a password (sshpass), OpenSSH with a temporary key for the current user
# (sshd needs a real account, and root to run); either sign-in is a small part of every figure.
# Each figure is the best of ROUNDS runs (default 5), taken in turns so that both servers see the
# same load on a shared machine.
set -euo pipefail

build=${1:-build-bench}
rounds=${ROUNDS:-5}
here=$(cd "$(dirname "$0")" && pwd)
serve=$build/bench/sftp_serve
sshd=/usr/sbin/sshd
[ "$(id -u)" -eq 0 ] || { echo "sftp_vs_openssh: OpenSSH's sshd needs root" >&2; exit 1; }
for tool in "$serve" "$sshd" /usr/bin/sftp /usr/bin/sshpass /usr/bin/ssh-keygen /usr/bin/python3; do
  [ -x "$tool" ] || { echo "sftp_vs_openssh: $tool is missing" >&2; exit 1; }
done

tmp=$(mktemp -d /tmp/qs-sftp-bench.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

user=bench
password=bench-$RANDOM$RANDOM
srv=$tmp/srv      # both servers' files: our account's home, and OpenSSH's by absolute path
local=$tmp/local  # the client's side
mkdir -p "$srv/tree" "$local" "$tmp/data" "$tmp/sshd"

# --- the data ---
dd if=/dev/urandom of="$srv/big.bin" bs=1M count=1024 status=none
head -c $((1000 * 4096)) /dev/urandom >"$tmp/small"
for i in $(seq 0 999); do
  dd if="$tmp/small" of="$srv/tree/f$i" bs=4096 skip="$i" count=1 status=none
done

# --- our server ---
# sftp_serve runs until its standard input ends: a pipe whose only writer is this script's fd 3,
# which no child inherits, so closing it stops the server in order.
mkfifo "$tmp/ours.in"
start_ours() {  # <output file>
  exec 3<>"$tmp/ours.in"
  "$serve" "$srv" "$tmp/data" "$user" "$password" <"$tmp/ours.in" >"$1" 2>"${1%.out}.err" 3>&- &
  ours_pid=$!
  pids+=("$ours_pid")
}
stop_ours() {
  exec 3>&-
  wait "$ours_pid" 2>/dev/null || true
}
start_ours "$tmp/ours.out"
wait_port() {  # <file> : the port once the server printed it
  for _ in $(seq 1 100); do
    if grep -q '^port ' "$1" 2>/dev/null; then awk '/^port /{print $2; exit}' "$1"; return; fi
    sleep 0.1
  done
  echo "sftp_vs_openssh: no port in $1" >&2
  cat "${1%.out}.err" >&2 || true
  exit 1
}
ours_port=$(wait_port "$tmp/ours.out")

# --- OpenSSH's server ---
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
ssh-keygen -q -t ed25519 -N '' -f "$tmp/sshd/host_key"
ssh-keygen -q -t ed25519 -N '' -f "$tmp/client_key"
cp "$tmp/client_key.pub" "$tmp/sshd/authorized_keys"
sshd_port=$(free_port)
me=$(id -un)
cat >"$tmp/sshd/config" <<CONF
ListenAddress 127.0.0.1
Port $sshd_port
HostKey $tmp/sshd/host_key
PidFile none
AuthorizedKeysFile $tmp/sshd/authorized_keys
AllowUsers $me
PermitRootLogin prohibit-password
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
UseDNS no
LogLevel ERROR
Subsystem sftp internal-sftp
CONF
mkdir -p /run/sshd  # its privilege-separation folder
"$sshd" -D -f "$tmp/sshd/config" -E "$tmp/sshd/log" 3>&- &
pids+=("$!")
for _ in $(seq 1 100); do
  (exec 9<>/dev/tcp/127.0.0.1/"$sshd_port") 2>/dev/null && break
  sleep 0.1
done

# --- the client ---
client=(-F /dev/null -q -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null
  -o LogLevel=ERROR -o Compression=no -c aes128-gcm@openssh.com)
run_ours() {  # <batch file>
  sshpass -p "$password" sftp "${client[@]}" -o PubkeyAuthentication=no \
    -o PreferredAuthentications=password -o BatchMode=no -P "$ours_port" -b "$1" \
    "$user@127.0.0.1" >/dev/null
}
run_openssh() {
  sftp "${client[@]}" -i "$tmp/client_key" -o IdentitiesOnly=yes -o BatchMode=yes \
    -P "$sshd_port" -b "$1" "$me@127.0.0.1" >/dev/null
}

# One timed run: <server> <figure>; the time in nanoseconds. Paths on the server are our
# account's ("/…") or absolute for OpenSSH.
timed() {
  local server=$1 figure=$2 root=""
  [ "$server" = openssh ] && root=$srv
  rm -rf "$local/big.down" "$local/tree.down" "$srv/up.bin" "$srv/tree.up"
  case $figure in
    big_down) echo "get $root/big.bin $local/big.down" ;;
    big_up) echo "put $srv/big.bin $root/up.bin" ;;
    tree_down) echo "get -r $root/tree $local/tree.down" ;;
    tree_up) echo "put -r $srv/tree $root/tree.up" ;;
  esac >"$tmp/batch"
  cat "$srv/big.bin" >/dev/null
  sync
  local start end
  start=$(date +%s%N)
  "run_$server" "$tmp/batch"
  end=$(date +%s%N)
  case $figure in  # a transfer that went wrong must not pass for a fast one
    big_down) cmp -s "$srv/big.bin" "$local/big.down" ;;
    big_up) cmp -s "$srv/big.bin" "$srv/up.bin" ;;
    tree_down) [ "$(ls "$local/tree.down" | wc -l)" -eq 1000 ] ;;
    tree_up) [ "$(ls "$srv/tree.up" | wc -l)" -eq 1000 ] ;;
  esac || { echo "sftp_vs_openssh: $server $figure arrived incomplete" >&2; exit 1; }
  echo $((end - start))
}

figures=(big_down big_up tree_down tree_up)
declare -A best
for _ in $(seq 1 "$rounds"); do
  for f in "${figures[@]}"; do
    for server in ours openssh; do
      ns=$(timed "$server" "$f")
      key=$server/$f
      if [ -z "${best[$key]:-}" ] || [ "$ns" -lt "${best[$key]}" ]; then best[$key]=$ns; fi
    done
  done
done
rm -rf "$local/big.down" "$local/tree.down" "$srv/up.bin" "$srv/tree.up"

openssh_version=$(ssh -V 2>&1 | awk '{print $1; exit}' | tr -d ',')
printf '\nSFTP: ours against %s internal-sftp, client sftp -c aes128-gcm@openssh.com, best of %s\n' \
  "${openssh_version:-OpenSSH}" "$rounds"
printf '%-24s %16s %16s %14s\n' figure ours OpenSSH ours/OpenSSH
row() {  # <label> <figure> <amount> <unit>
  awk -v l="$1" -v a="$3" -v u="$4" -v o="${best[ours/$2]}" -v s="${best[openssh/$2]}" 'BEGIN {
    ro = a / (o / 1e9); rs = a / (s / 1e9);
    printf "%-24s %16s %16s %14.2f\n", l, sprintf("%.1f %s", ro, u), sprintf("%.1f %s", rs, u), ro / rs }'
}
row "download 1 GiB file" big_down 1024 MiB/s
row "upload 1 GiB file" big_up 1024 MiB/s
row "download 1000 x 4 KiB" tree_down 1000 files/s
row "upload 1000 x 4 KiB" tree_up 1000 files/s

# --- memory of idle sessions, on a fresh server of ours ---
stop_ours
start_ours "$tmp/ours2.out"
ours_port=$(wait_port "$tmp/ours2.out")
rss_kib() { awk '/^VmRSS:/{print $2}' "/proc/$ours_pid/status"; }
rss0=$(rss_kib)
coproc HOLD { exec /usr/bin/python3 "$here/sftp_sessions.py" "$ours_port" "$user" "$password" 100 3>&-; }
pids+=("$HOLD_PID")
read -r -t 120 got <&"${HOLD[0]}" || { echo "sftp_vs_openssh: no session" >&2; exit 1; }
rss1=$(rss_kib)
echo go >&"${HOLD[1]}"
read -r -t 300 got <&"${HOLD[0]}" || { echo "sftp_vs_openssh: 100 sessions not held" >&2; exit 1; }
[ "$got" = 100 ] || { echo "sftp_vs_openssh: held $got sessions" >&2; exit 1; }
rss100=$(rss_kib)
echo go >&"${HOLD[1]}"
wait "$HOLD_PID" 2>/dev/null || true
stop_ours
awk -v r0="$rss0" -v r1="$rss1" -v r100="$rss100" 'BEGIN {
  printf "\nresident memory of our server: %.1f MiB with no session, %.1f MiB with 1 idle session, %.1f MiB with 100\n", r0 / 1024, r1 / 1024, r100 / 1024
  printf "per idle session: %.0f KiB\n", (r100 - r1) / 99 }'
