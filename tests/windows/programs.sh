#!/usr/bin/env bash
# The programs as Windows builds them, run under Wine beside their Linux builds: echoserve.exe
# and linefeeder.exe over 127.0.0.1 and ::1, didovad.exe against an nginx of this script's own
# on loopback (the file it keeps the same as the Linux didovad's, its default c:\rapatrie.html
# a real path), and the error reports and exit statuses of a refused port, an unknown host
# and a bad port, each the same as Linux's once the text mode's CRs are taken out; and the
# connection steps that didovad -v and linefeeder -v write, the same as Linux's.
# Run from the project root, after the windows build: bash tests/windows/programs.sh
set -u
cd "$(dirname "$0")/../.."
root=$PWD
windows_bin=$root/build/windows/bin
export WINEDEBUG=-all WINEPREFIX="$root/build/windows/wine"
if [ ! -d "$WINEPREFIX" ]; then
  mkdir -p "$WINEPREFIX"
  wineboot --init >/dev/null 2>&1 || true
fi
# The Linux programs, from the release preset, to compare with.
[ -d build/release ] || cmake --preset release >/dev/null
cmake --build --preset release --target didovad echoserve linefeeder >/dev/null || exit 1
linux_bin=$root/build/release/programs

work=$(mktemp -d /tmp/sockets-winprograms-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  rm -rf "$work"
}
trap cleanup EXIT

passed=0
failed=0
check() {  # check NAME COMMAND...: one case, passed when COMMAND succeeds
  local name=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAILED: $name" >&2
  fi
}
# A port nothing listens on now (bound, then closed).
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
# Waits (at most 10 s) until a TCP socket listens on port.
listening() {
  for _ in $(seq 50); do
    ss -ltnH "sport = :$1" | grep -q . && return 0
    sleep 0.2
  done
  return 1
}
without_cr() { tr -d '\r' <"$1"; }
# Every line of the file ends with CR LF, as a Windows console program writes it.
text_mode() { [ -s "$1" ] && ! grep -qv $'\r$' "$1"; }
same() { cmp -s "$1" "$2" || { diff "$1" "$2" | head -20 >&2; return 1; }; }
win() { timeout 60 wine "$windows_bin/$1.exe" "${@:2}"; }
linux() { local program=$1; timeout 60 "$linux_bin/$program/$program" "${@:2}"; }

# ---- echoserve.exe and linefeeder.exe over IPv4 and IPv6 loopback ------------------------
port=$(free_port)
# Wine itself, not under timeout, so that the signal below is its own.
wine "$windows_bin/echoserve.exe" "$port" >"$work/echoserve.out" 2>"$work/echoserve.err" &
echoserve_pid=$!
pids+=("$echoserve_pid")
check "echoserve.exe listens on its port" listening "$port"
printf 'hello\nworld\n' | win linefeeder 127.0.0.1 "$port" >"$work/lf4.out" 2>"$work/lf4.err"
check "linefeeder.exe over 127.0.0.1 ends with status 0" [ $? -eq 0 ]
# The first connection's lines are out before the second connects, so that their order
# is the order sent.
for _ in $(seq 50); do grep -q 'world' "$work/echoserve.out" && break; sleep 0.2; done
printf 'six\r\nseven\n' | win linefeeder ::1 "$port" >"$work/lf6.out" 2>"$work/lf6.err"
check "linefeeder.exe over ::1 ends with status 0" [ $? -eq 0 ]
check "linefeeder.exe prompts three times for two lines" \
  [ "$(cat "$work/lf4.out")" = "Type a string> Type a string> Type a string> " ]
for _ in $(seq 50); do [ "$(grep -c 'Connection closed' "$work/echoserve.out")" -ge 2 ] && break; sleep 0.2; done
kill -INT "$echoserve_pid"  # Wine gives it to the program as the console's Ctrl-C
for _ in $(seq 50); do kill -0 "$echoserve_pid" 2>/dev/null || break; sleep 0.2; done
wait "$echoserve_pid"
check "echoserve.exe stopped by Ctrl-C ends with status 0" [ $? -eq 0 ]
pids=()
# A CR before a line end is read away by the text mode, as Windows reads a typed line.
printf 'I received: %s\n' hello world six seven >"$work/expected.lines"
without_cr "$work/echoserve.out" | grep '^I received: ' >"$work/received.lines"
check "echoserve.exe prints the lines received, in order" same "$work/expected.lines" "$work/received.lines"
check "echoserve.exe writes its console in text mode" text_mode "$work/echoserve.out"
check "echoserve.exe reports the stop as Linux does" \
  [ "$(without_cr "$work/echoserve.err")" = "echoserve: stopped on SIGINT; closed 0 open connections" ]
check "echoserve.exe shows both connections" \
  [ "$(without_cr "$work/echoserve.out" | grep -c '^New connection acknowledged$')" -eq 2 ]

# ---- didovad.exe against an nginx on loopback -------------------------------------------
nginx_dir=$work/nginx
mkdir -p "$nginx_dir/www"
# nginx answers didovad's "HTTP/2.0" with 505 and a page of its own, which both
# didovads must keep alike.
echo "<p>index</p>" >"$nginx_dir/www/index.html"
nginx_port=$(free_port)
{
  [ "$(id -u)" -eq 0 ] && echo "user root;"
  echo "pid $nginx_dir/nginx.pid;"
  echo "events { worker_connections 64; }"
  echo "http {"
  echo "  access_log off;"
  echo "  default_type application/octet-stream;"
  for temp in client_body proxy fastcgi uwsgi scgi; do echo "  ${temp}_temp_path $nginx_dir/$temp;"; done
  echo "  server {"
  echo "    listen 127.0.0.1:$nginx_port;"
  echo "    root $nginx_dir/www;"
  echo "  }"
  echo "}"
} >"$nginx_dir/nginx.conf"
nginx -p "$nginx_dir" -c "$nginx_dir/nginx.conf" -e stderr -g "daemon off; master_process off;" \
  2>"$nginx_dir/nginx.err" &
pids+=($!)
check "nginx listens on loopback" listening "$nginx_port"

(cd "$work" && win didovad 127.0.0.1 "$nginx_port" windows.html >"$work/didovad_win.out" 2>"$work/didovad_win.err")
check "didovad.exe ends with status 0" [ $? -eq 0 ]
(cd "$work" && linux didovad 127.0.0.1 "$nginx_port" linux.html >"$work/didovad_linux.out" 2>"$work/didovad_linux.err")
check "didovad on Linux ends with status 0" [ $? -eq 0 ]
check "didovad.exe keeps the same file as the Linux didovad" same "$work/linux.html" "$work/windows.html"
# The header's Date: line is the only one that may differ between the two fetches.
without_cr "$work/didovad_win.out" | grep -v '^Date: ' >"$work/didovad_win.text"
grep -v '^Date: ' "$work/didovad_linux.out" >"$work/didovad_linux.text"
check "didovad.exe writes what the Linux didovad writes" same "$work/didovad_linux.text" "$work/didovad_win.text"
check "didovad.exe writes its console in text mode" text_mode "$work/didovad_win.out"

# ---- -v: the connection steps, the same as on Linux ----------------------------------------
# Each -v line as the Linux program writes it, once the CRs are out and what may differ is
# written alike: the times ("0.4 ms"), and the Winsock number of a refusal (10061) where
# Linux has its own (111).
steps() {  # steps FILE [windows]: the lines of FILE as compared
  local numbers=
  [ "${2:-}" = windows ] && numbers='s/\(errno 10061\)/(errno 111)/g'
  tr -d '\r' <"$1" | sed -E "s/[0-9]+\.[0-9] ms/T ms/g; $numbers"
}
same_steps() {  # same_steps NAME WINDOWS_ERR LINUX_ERR: the same -v lines, and some at all
  steps "$2" windows >"$work/steps_win"
  steps "$3" >"$work/steps_linux"
  check "$1: -v writes lines" grep -q '^[a-z]*: connecting to ' "$work/steps_linux"
  check "$1: -v writes the same steps as on Linux" same "$work/steps_linux" "$work/steps_win"
}
(cd "$work" && win didovad -v 127.0.0.1 "$nginx_port" verbose_windows.html >"$work/dv_win.out" 2>"$work/dv_win.err")
check "didovad.exe -v ends with status 0" [ $? -eq 0 ]
(cd "$work" && linux didovad -v 127.0.0.1 "$nginx_port" verbose_linux.html >"$work/dv_linux.out" 2>"$work/dv_linux.err")
check "didovad -v on Linux ends with status 0" [ $? -eq 0 ]
same_steps "didovad.exe against nginx" "$work/dv_win.err" "$work/dv_linux.err"
check "didovad.exe -v keeps the same file" same "$work/verbose_linux.html" "$work/verbose_windows.html"
without_cr "$work/dv_win.out" | grep -v '^Date: ' >"$work/dv_win.text"
grep -v '^Date: ' "$work/dv_linux.out" >"$work/dv_linux.text"
check "didovad.exe -v writes on standard output what it writes without -v" \
  same "$work/didovad_win.text" "$work/dv_win.text"
check "didovad.exe writes -v's lines in text mode" text_mode "$work/dv_win.err"

# linefeeder -v typing two lines to an echoserve of the Linux build.
port=$(free_port)
"$linux_bin/echoserve/echoserve" "$port" >/dev/null 2>&1 &
pids+=($!)
check "echoserve for linefeeder -v listens" listening "$port"
printf 'one\ntwo\n' | win linefeeder -v 127.0.0.1 "$port" >"$work/lv_win.out" 2>"$work/lv_win.err"
check "linefeeder.exe -v ends with status 0" [ $? -eq 0 ]
printf 'one\ntwo\n' | linux linefeeder -v 127.0.0.1 "$port" >"$work/lv_linux.out" 2>"$work/lv_linux.err"
check "linefeeder -v on Linux ends with status 0" [ $? -eq 0 ]
same_steps "linefeeder.exe over 127.0.0.1" "$work/lv_win.err" "$work/lv_linux.err"
check "linefeeder.exe -v writes on standard output what Linux's does" \
  same "$work/lv_linux.out" <(without_cr "$work/lv_win.out")

# A server of this script's own that answers every request with a body of every byte
# value, line ends of both kinds among them, over several pieces: the file must hold it
# byte for byte (binary, not text mode). It serves three fetches within 60 s.
python3 -c '
import sys
sys.stdout.buffer.write(bytes(range(256)) * 400 + b"line\nend\r\nlast\r")' >"$work/body"
python3 - "$work/body" "$work/body_port" <<'SERVER' &
import socket, sys
body = open(sys.argv[1], "rb").read()
listener = socket.create_server(("127.0.0.1", 0))
listener.settimeout(60)
open(sys.argv[2] + ".part", "w").write(str(listener.getsockname()[1]))
__import__("os").rename(sys.argv[2] + ".part", sys.argv[2])
for _ in range(3):
    try:
        connection, _ = listener.accept()
    except socket.timeout:
        break
    connection.settimeout(10)
    request = b""
    while b"\r\n\r\n" not in request:
        piece = connection.recv(4096)
        if not piece:
            break
        request += piece
    connection.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n" + body)
    connection.close()
SERVER
pids+=($!)
for _ in $(seq 50); do [ -s "$work/body_port" ] && break; sleep 0.2; done
body_port=$(cat "$work/body_port")
(cd "$work" && win didovad 127.0.0.1 "$body_port" body_windows.html >/dev/null 2>&1)
check "didovad.exe keeps a binary body byte for byte" same "$work/body" "$work/body_windows.html"
(cd "$work" && linux didovad 127.0.0.1 "$body_port" body_linux.html >/dev/null 2>&1)
check "didovad on Linux keeps the same file" same "$work/body_linux.html" "$work/body_windows.html"
default_file=$WINEPREFIX/drive_c/rapatrie.html
rm -f "$default_file"
(cd "$work" && win didovad 127.0.0.1 "$body_port" >/dev/null 2>&1)
check "didovad.exe writes its default file c:\\rapatrie.html" same "$work/body" "$default_file"
rm -f "$default_file"

# ---- Error reports and exit statuses, the same as on Linux --------------------------------
# Each case runs the Windows and the Linux program alike; their standard output, standard
# error (CRs taken out) and exit status must be the same.
same_run() {  # same_run NAME PROGRAM ARGS...
  local name=$1 program=$2
  shift 2
  win "$program" "$@" </dev/null >"$work/w.out" 2>"$work/w.err"
  local windows_status=$?
  linux "$program" "$@" </dev/null >"$work/l.out" 2>"$work/l.err"
  local linux_status=$?
  tr -d '\r' <"$work/w.out" >"$work/w.out.text"
  tr -d '\r' <"$work/w.err" >"$work/w.err.text"
  check "$name: the exit status is 1 on both" [ "$windows_status" -eq 1 -a "$linux_status" -eq 1 ]
  check "$name: the same standard output" same "$work/l.out" "$work/w.out.text"
  check "$name: the same report" same "$work/l.err" "$work/w.err.text"
}
refused=$(free_port)
same_run "didovad, a refused port" didovad 127.0.0.1 "$refused" "$work/refused.html"
same_run "linefeeder, a refused port" linefeeder 127.0.0.1 "$refused"
same_run "linefeeder, a refused port over ::1" linefeeder ::1 "$refused"
for program in didovad linefeeder; do
  file=()
  [ "$program" = didovad ] && file=("$work/refused_verbose.html")
  win "$program" -v 127.0.0.1 "$refused" "${file[@]}" </dev/null >/dev/null 2>"$work/rv_win.err"
  windows_status=$?
  linux "$program" -v 127.0.0.1 "$refused" "${file[@]}" </dev/null >/dev/null 2>"$work/rv_linux.err"
  linux_status=$?
  check "$program -v, a refused port: the exit status is 1 on both" \
    [ "$windows_status" -eq 1 -a "$linux_status" -eq 1 ]
  same_steps "$program.exe -v, a refused port" "$work/rv_win.err" "$work/rv_linux.err"
done
same_run "didovad, port 0" didovad 127.0.0.1 0
same_run "didovad, a port above 65535" didovad 127.0.0.1 70000
same_run "didovad, a port that is no number" didovad 127.0.0.1 eighty
same_run "linefeeder, a port above 65535" linefeeder 127.0.0.1 70000
same_run "echoserve, a port above 65535" echoserve 70000
same_run "echoserve, a negative port" echoserve -1

# A start-up that Winsock refuses ends a program before its main function, with the report
# of the escaped error and status 1 (windows_refused_start_up asks for version 0.0).
wine "$windows_bin/windows_refused_start_up.exe" </dev/null >"$work/r.out" 2>"$work/r.err"
check "a refused start-up ends the program with status 1" [ $? -eq 1 ]
check "a refused start-up ends the program before its main function" [ ! -s "$work/r.out" ]
check "a refused start-up is reported as the escaped wsavernotsupported" \
  grep -Eqx $'raised SOCKETS.WINDOWS_LINK.WSAVERNOTSUPPORTED : windows_link\\.cpp:[0-9]+\r?' "$work/r.err"

# An unknown host: the lookup must not leave the machine, so both programs run in a
# network namespace of their own (a loopback only, and down), with an /etc/hosts and an
# nsswitch.conf of their own that send lookups to the file alone.
printf '127.0.0.1 localhost\n::1 localhost\n' >"$work/hosts"
printf 'hosts: files\n' >"$work/nsswitch.conf"
private() {
  unshare --net --mount sh -c 'mount --bind "$1" /etc/hosts && mount --bind "$2" /etc/nsswitch.conf &&
    shift 2 && exec "$@"' private "$work/hosts" "$work/nsswitch.conf" "$@"
}
if private true 2>/dev/null; then
  win() { private timeout 60 wine "$windows_bin/$1.exe" "${@:2}"; }
  linux() { local program=$1; private timeout 60 "$linux_bin/$program/$program" "${@:2}"; }
  same_run "linefeeder, an unknown host" linefeeder no-such-host.invalid 80
  same_run "didovad, an unknown host" didovad no-such-host.invalid 80 "$work/unknown.html"
  check "the unknown host is a naming error" \
    [ "$(cat "$work/w.err.text")" = $'\nraised SOCKETS.NAMING.NAMING_ERROR : Host not found: no-such-host.invalid' ]
else
  echo "SKIPPED: the unknown host (no private namespaces here: unshare --net --mount)" >&2
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
