# shellcheck shell=bash
# Shell pieces the benchmarks share. Sourced by bench/*/run.sh, which set -euo pipefail.

# bench_need TOOL...: ends the script naming the first tool that is missing.
bench_need() {
    local tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "missing $tool" >&2; exit 1; }
    done
}

# bench_generate_game DIR SIZE_MIB SEED: a game of about SIZE_MIB MiB, many small files and some large
# ones in 40 folders; every other file is text-like (deflates to about a third), the rest random bytes.
# Prints the number of files and bytes.
bench_generate_game() {
    python3 - "$1" "$2" "$3" <<'PY'
import os, random, sys
root, size_mib, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
total = size_mib << 20
rng = random.Random(seed)
words = [("".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(3, 9)))).encode() for _ in range(2000)]
def compressible(n):
    out = bytearray()
    while len(out) < n:
        out += b" ".join(rng.choice(words) for _ in range(12)) + b" %d\n" % rng.randint(0, 10**6)
    return bytes(out[:n])
written, index = 0, 0
while written < total:
    kind = rng.random()
    n = rng.randint(1 << 10, 64 << 10) if kind < 0.65 else rng.randint(64 << 10, 1 << 20) if kind < 0.98 else rng.randint(2 << 20, 16 << 20)
    n = min(n, total - written)
    folder = os.path.join(root, "pak%02d" % (index % 40), "sub%d" % (index % 7))
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "f%05d.dat" % index), "wb") as f:
        f.write(compressible(n) if index % 2 == 0 else rng.randbytes(n))
    written += n
    index += 1
print("%d files, %d bytes" % (index, written))
PY
    printf '#!/bin/sh\nexit 0\n' >"$1/run.sh"
    chmod +x "$1/run.sh"
}

# bench_start_nginx DIR ROOT [LIMIT_RATE] [ACCESS_LOG]: nginx serving ROOT on a free loopback port,
# its configuration, pid and temporary folders in DIR. LIMIT_RATE (e.g. 8m) caps each connection.
# ACCESS_LOG gets one line per request: "uri status bytes_sent body_bytes_sent", bytes_sent counting
# the headers too. Sets bench_base (http://127.0.0.1:PORT) and bench_nginx_pid.
bench_start_nginx() {
    local dir=$1 root=$2 limit_rate=${3:-} access_log=${4:-} port user_line="" log_lines="access_log off;"
    port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')
    [ "$(id -u)" = 0 ] && user_line="user root;"
    [ -z "$access_log" ] || log_lines="log_format bench '\$uri \$status \$bytes_sent \$body_bytes_sent';
    access_log $access_log bench;"
    mkdir -p "$dir"
    cat >"$dir/nginx.conf" <<CONF
$user_line
worker_processes 2;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 256; }
http {
    $log_lines
    client_body_temp_path $dir/body;
    proxy_temp_path $dir/proxy;
    fastcgi_temp_path $dir/fastcgi;
    uwsgi_temp_path $dir/uwsgi;
    scgi_temp_path $dir/scgi;
    default_type application/octet-stream;
    sendfile on;
    ${limit_rate:+limit_rate $limit_rate;}
    server {
        listen 127.0.0.1:$port;
        root $root;
        location /report { return 204; }
    }
}
CONF
    "$(command -v nginx || echo /usr/sbin/nginx)" -p "$dir" -c "$dir/nginx.conf" -g 'daemon off;' &
    bench_nginx_pid=$!
    bench_base="http://127.0.0.1:$port"
    local _
    for _ in $(seq 100); do
        curl -s -o /dev/null "$bench_base/" && return 0
        kill -0 "$bench_nginx_pid" 2>/dev/null || break
        sleep 0.1
    done
    echo "nginx did not start: $(cat "$dir/error.log" 2>/dev/null)" >&2
    exit 1
}

# bench_stop_nginx: stops the nginx bench_start_nginx started (its log is complete afterwards).
bench_stop_nginx() {
    if [ -n "${bench_nginx_pid:-}" ]; then
        kill "$bench_nginx_pid" 2>/dev/null || true
        wait "$bench_nginx_pid" 2>/dev/null || true
        bench_nginx_pid=""
    fi
}

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
spread() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {printf "%.2f-%.2f", a[1], a[NR]}'; }

# bench_measure OUT_DIR CMD...: runs CMD under GNU time, its output discarded; prints "seconds maxrss_kib".
bench_measure() {
    local out=$1
    shift
    /usr/bin/time -f '%e %M' -o "$out/time.out" "$@" >/dev/null 2>"$out/stderr.out" || { cat "$out/stderr.out" >&2; return 1; }
    cat "$out/time.out"
}

# bench_machine: one line naming the machine, its load and the date.
bench_machine() {
    echo "machine: $(uname -sr), $(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -n1), $(nproc) cores," \
        "$(awk '/MemTotal/ {printf "%.0f GiB", $2 / 1048576}' /proc/meminfo); load average $(cut -d' ' -f1-3 /proc/loadavg);" \
        "$(date -u '+%Y-%m-%d %H:%M UTC')"
}
