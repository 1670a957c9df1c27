#!/usr/bin/env bash
# Our FTP and FTPS servers beside vsftpd on 127.0.0.1, driven by the same clients in the same
# run, one after the other: curl for a 1 GiB file each way, lftp's mirror and Python's ftplib for
# 1,000 files of 4 KiB each way, over plain FTP and explicit FTPS (PROT P). Each figure is the
# best of $FTP_BENCH_RUNS runs (3 by default), ours and vsftpd's taking turns. $FTP_BENCH_ONLY,
# an extended regular expression, keeps only the rows whose label it matches.
#
#   bench/ftp_vs_vsftpd.sh <build-folder>
#
# vsftpd signs in a local system account, "qsbench", which this script makes (with a throwaway
# password) when it is missing and removes again at the end; it needs root for that and for
# vsftpd. Both servers use the same passive port range and the same certificate (ours makes it).
# Nothing listens beyond 127.0.0.1, and everything started here is stopped at the end.
set -euo pipefail

build=${1:-build-bench}
serve=$build/bench/ftp_serve
runs=${FTP_BENCH_RUNS:-3}
passive_first=40100
passive_last=40299
vs_user=qsbench
password=bench-$$-$RANDOM

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
for tool in vsftpd lftp curl python3; do
  command -v "$tool" >/dev/null || { echo "ftp bench: $tool is missing (scripts/setup bench)" >&2; exit 1; }
done
[ -x "$serve" ] || { echo "ftp bench: $serve is not built" >&2; exit 1; }

work=$(mktemp -d /tmp/ftpbench.XXXXXX)
chmod 755 "$work"
made_user=no
ours_pid=
vs_pids=()
cleanup() {
  for pid in "${vs_pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  # Our server stops when its standard input ends.
  [ -n "$ours_pid" ] && { exec 3>&-; wait "$ours_pid" 2>/dev/null || true; }
  [ "$made_user" = yes ] && "${as_root[@]}" userdel "$vs_user" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# --- the data: one 1 GiB file and 1,000 files of 4 KiB, random bytes
src=$work/src
mkdir -p "$src/small"
head -c $((1 << 30)) /dev/urandom >"$src/big.bin"
python3 - "$src/small" <<'PY'
import os, sys
for i in range(1000):
    with open(os.path.join(sys.argv[1], f'f{i:04d}.bin'), 'wb') as f:
        f.write(os.urandom(4096))
PY

# --- four free loopback ports: ours plain and FTPS, vsftpd plain and FTPS
read -r ours_ftp ours_ftps vs_ftp vs_ftps < <(python3 - <<'PY'
import socket
socks = [socket.socket() for _ in range(4)]
for s in socks:
    s.bind(('127.0.0.1', 0))
print(*[s.getsockname()[1] for s in socks])
PY
)

# --- ours
ours_dir=$work/ours
mkdir -p "$ours_dir/root/bench"
cp "$src/big.bin" "$ours_dir/root/bench/big.bin"
cp -r "$src/small" "$ours_dir/root/bench/small"
exec 3> >("$serve" "$ours_dir" bench "$password" "$ours_ftp" "$ours_ftps" \
  "$passive_first-$passive_last" >"$work/ours.out" 2>"$work/ours.err")
ours_pid=$!
ours_home=$ours_dir/root/bench

# --- vsftpd: one instance for plain FTP, one for FTPS
if ! id "$vs_user" >/dev/null 2>&1; then
  "${as_root[@]}" useradd -M -d /nonexistent -s /bin/sh "$vs_user"
  made_user=yes
fi
echo "$vs_user:$password" | "${as_root[@]}" chpasswd
vs_home=$work/vsftpd/home
mkdir -p "$vs_home" "$work/vsftpd/empty"
cp "$src/big.bin" "$vs_home/big.bin"
cp -r "$src/small" "$vs_home/small"
"${as_root[@]}" chown -R "$vs_user" "$vs_home"
vs_conf() {  # <port> <log> [tls]
  cat <<EOF
listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port=$1
background=NO
anonymous_enable=NO
local_enable=YES
write_enable=YES
local_umask=022
local_root=$vs_home
pasv_enable=YES
pasv_min_port=$passive_first
pasv_max_port=$passive_last
seccomp_sandbox=NO
isolate=NO
isolate_network=NO
secure_chroot_dir=$work/vsftpd/empty
pam_service_name=vsftpd
xferlog_enable=YES
vsftpd_log_file=$2
EOF
  if [ "${3:-}" = tls ]; then
    cat <<EOF
ssl_enable=YES
rsa_cert_file=$ours_dir/data/ftps-cert.pem
rsa_private_key_file=$ours_dir/data/ftps-key.pem
force_local_data_ssl=YES
force_local_logins_ssl=YES
require_ssl_reuse=NO
ssl_ciphers=HIGH
EOF
  fi
}

for _ in $(seq 100); do grep -q ready "$work/ours.out" 2>/dev/null && break; sleep 0.1; done
grep -q ready "$work/ours.out" || { echo "ftp bench: ours did not start: $(cat "$work/ours.err")" >&2; exit 1; }
vs_conf "$vs_ftp" "$work/vsftpd/plain.log" >"$work/vsftpd/plain.conf"
vs_conf "$vs_ftps" "$work/vsftpd/tls.log" tls >"$work/vsftpd/tls.conf"
vsftpd "$work/vsftpd/plain.conf" 2>"$work/vsftpd/plain.err" 3>&- &
vs_pids+=($!)
vsftpd "$work/vsftpd/tls.conf" 2>"$work/vsftpd/tls.err" 3>&- &
vs_pids+=($!)
for port in "$vs_ftp" "$vs_ftps"; do
  for _ in $(seq 100); do
    curl -s --max-time 2 "ftp://127.0.0.1:$port/" -o /dev/null --user "$vs_user:$password" \
      --ssl -k && break
    sleep 0.1
  done
done

# --- the clients; each takes: <server: ours|vsftpd> <mode: ftp|ftps>
user_of() { [ "$1" = ours ] && echo bench || echo "$vs_user"; }
home_of() { [ "$1" = ours ] && echo "$ours_home" || echo "$vs_home"; }
port_of() {
  case "$1-$2" in
    ours-ftp) echo "$ours_ftp" ;; ours-ftps) echo "$ours_ftps" ;;
    vsftpd-ftp) echo "$vs_ftp" ;; vsftpd-ftps) echo "$vs_ftps" ;;
  esac
}
curl_args() {
  local args=(-sS --fail --max-time 300 --user "$(user_of "$1"):$password")
  [ "$2" = ftps ] && args+=(--ssl-reqd -k)
  printf '%s\n' "${args[@]}"
}
lftp_open() {
  local tls="set ftp:ssl-allow no;"
  [ "$2" = ftps ] && tls="set ftp:ssl-force true; set ftp:ssl-protect-data true; set ssl:verify-certificate no;"
  echo "set cmd:fail-exit yes; set net:max-retries 1; set net:timeout 30; $tls" \
    "set mirror:set-permissions no; set ftp:use-site-utime no; set ftp:use-site-utime2 no;" \
    "open -u $(user_of "$1"),$password -p $(port_of "$1" "$2") 127.0.0.1"
}
ftplib_run() {  # <server> <mode> <get|put>
  python3 - "$(port_of "$1" "$2")" "$(user_of "$1")" "$password" "$2" "$3" "$src/small" <<'PY'
import ftplib, io, os, ssl, sys
port, user, password, mode, way, local = sys.argv[1:]
if mode == 'ftps':
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ftp = ftplib.FTP_TLS(context=ctx, timeout=30)
else:
    ftp = ftplib.FTP(timeout=30)
ftp.connect('127.0.0.1', int(port))
ftp.login(user, password)
if mode == 'ftps':
    ftp.prot_p()
names = sorted(os.listdir(local))
if way == 'get':
    for n in names:
        out = io.BytesIO()
        ftp.retrbinary('RETR small/' + n, out.write)
        assert len(out.getvalue()) == 4096, n
else:
    for n in names:
        with open(os.path.join(local, n), 'rb') as f:
            ftp.storbinary('STOR small_up2/' + n, f)
ftp.quit()
PY
}

# One transfer of a test; leaves the server's side as before (uploads are removed).
run_test() {  # <test> <server> <mode>
  local t=$1 s=$2 m=$3 home port args
  home=$(home_of "$s")
  port=$(port_of "$s" "$m")
  mapfile -t args < <(curl_args "$s" "$m")
  case "$t" in
    big_down)
      local got
      got=$(curl "${args[@]}" -o /dev/null -w '%{size_download}' "ftp://127.0.0.1:$port/big.bin")
      [ "$got" = $((1 << 30)) ] || { echo "big_down got $got bytes" >&2; return 1; } ;;
    big_up)
      curl "${args[@]}" -T "$src/big.bin" "ftp://127.0.0.1:$port/up.bin"
      [ "$(stat -c %s "$home/up.bin")" = $((1 << 30)) ] || { echo "big_up short" >&2; return 1; } ;;
    small_down_lftp)
      rm -rf "$work/got"
      lftp -c "$(lftp_open "$s" "$m"); mirror small $work/got" >/dev/null
      [ "$(ls "$work/got" | wc -l)" = 1000 ] || { echo "mirror got too few" >&2; return 1; } ;;
    small_up_lftp)
      lftp -c "$(lftp_open "$s" "$m"); mirror -R $src/small small_up" >/dev/null
      [ "$(ls "$home/small_up" | wc -l)" = 1000 ] || { echo "mirror -R put too few" >&2; return 1; } ;;
    small_down_ftplib)
      ftplib_run "$s" "$m" get ;;
    small_up_ftplib)
      ftplib_run "$s" "$m" put
      [ "$(ls "$home/small_up2" | wc -l)" = 1000 ] || { echo "ftplib put too few" >&2; return 1; } ;;
  esac
}

prepare() {  # <test> <server>: what must be there before a run, outside the timing
  local home
  home=$(home_of "$2")
  case "$1" in
    big_up) rm -f "$home/up.bin" ;;
    small_up_lftp) rm -rf "$home/small_up" ;;
    small_up_ftplib)
      rm -rf "$home/small_up2"
      mkdir "$home/small_up2"
      [ "$2" = vsftpd ] && chown "$vs_user" "$home/small_up2" ;;
  esac
  sync
}

# Seconds of the best of $runs runs, ours and vsftpd taking turns: "<ours> <vsftpd>".
measure() {  # <test> <mode>
  local best_ours=0 best_vs=0 s t0 t1 us
  for _ in $(seq "$runs"); do
    for s in ours vsftpd; do
      prepare "$1" "$s"
      t0=$(date +%s%N)
      if ! run_test "$1" "$s" "$2" 2>>"$work/client.err"; then
        echo "ftp bench: $1 over $2 against $s failed:" >&2
        tail -5 "$work/client.err" >&2
        exit 1
      fi
      t1=$(date +%s%N)
      us=$(((t1 - t0) / 1000))
      if [ "$s" = ours ]; then
        { [ "$best_ours" = 0 ] || [ "$us" -lt "$best_ours" ]; } && best_ours=$us
      else
        { [ "$best_vs" = 0 ] || [ "$us" -lt "$best_vs" ]; } && best_vs=$us
      fi
    done
  done
  echo "$best_ours $best_vs"
}

declare -A rate
row() {  # <test> <mode> <label> <amount> <unit> <target>
  local times ours vs
  [[ "$3" =~ ${FTP_BENCH_ONLY:-.} ]] || return 0
  times=$(measure "$1" "$2")
  read -r ours vs <<<"$times"
  rate[$1-$2]=$(awk -v a="$4" -v t="$ours" 'BEGIN { print a / (t / 1e6) }')
  awk -v label="$3" -v a="$4" -v o="$ours" -v v="$vs" -v unit="$5" -v target="$6" 'BEGIN {
    ro = a / (o / 1e6); rv = a / (v / 1e6); r = ro / rv
    printf "%-44s %9.1f %-7s %9.1f %-7s %6.2f   >= %.1f %s\n", label, ro, unit, rv, unit, r, target,
      (r >= target ? "ok" : "MISSED")
  }'
}

echo "FTP and FTPS: ours beside vsftpd $(dpkg-query -W -f='${Version}' vsftpd 2>/dev/null || true)" \
  "on 127.0.0.1, best of $runs runs"
printf '%-44s %17s %17s %6s   %s\n' "" "ours" "vsftpd" "ours/vsftpd" "target"
for mode in ftp ftps; do
  name=FTP
  target=1.0
  [ "$mode" = ftps ] && name=FTPS && target=0.9
  row big_down "$mode" "1 GiB download, $name (curl)" 1024 MiB/s "$target"
  row big_up "$mode" "1 GiB upload, $name (curl)" 1024 MiB/s "$target"
  row small_down_lftp "$mode" "1000 x 4 KiB download, $name (lftp mirror)" 1000 files/s "$target"
  row small_up_lftp "$mode" "1000 x 4 KiB upload, $name (lftp mirror -R)" 1000 files/s "$target"
  row small_down_ftplib "$mode" "1000 x 4 KiB download, $name (ftplib)" 1000 files/s "$target"
  row small_up_ftplib "$mode" "1000 x 4 KiB upload, $name (ftplib)" 1000 files/s "$target"
done
echo "Small files over FTPS against our own plain FTP (target >= 0.50):"
for t in small_down_lftp small_up_lftp small_down_ftplib small_up_ftplib; do
  [ -n "${rate[$t-ftps]:-}" ] && [ -n "${rate[$t-ftp]:-}" ] || continue
  awk -v t="$t" -v s="${rate[$t-ftps]}" -v p="${rate[$t-ftp]}" 'BEGIN {
    r = s / p
    printf "  %-42s %9.1f / %9.1f files/s = %.2f %s\n", t, s, p, r, (r >= 0.5 ? "ok" : "MISSED")
  }'
done
