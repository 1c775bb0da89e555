#!/usr/bin/env bash
# Patch benchmark: a generated game (version 1.0.0) and its next version 2.0.0 (3 % of the files with a
# few KiB rewritten in place, 10 files added, 10 removed, bytes inserted near the start of the largest
# file), both packed by veltrano-pack and served by nginx on loopback. Three sides, alternated in
# each run:
#   patch  veltrano-update brings an installed 1.0.0 to 2.0.0 (the 1.0.0 install is not timed)
#   zsync  zsync with the 1.0.0 archive as seed, md5sum, unzip into a new folder
#   full   veltrano-update installs 2.0.0 into an empty folder
# Per side: median and spread of the time, bytes nginx served (its access log, headers included;
# for veltrano-update manifest and index too), peak RSS (GNU time), and the ratios patch/zsync and
# patch/full. With bench_patch built it also prints what the patch planner would fetch.
#
# The figures mean something only on an otherwise idle machine.
#
#   bench/patch/run.sh [--build DIR] [--size-mib N] [--runs N] [--keep]
#
# --build     build folder holding tools/veltrano-update and tools/veltrano-pack (default: build)
# --size-mib  size of the generated game (default: 1024)
# --runs      measured runs of each side (default: 5)
# --keep      keep the generated data (it lives in BUILD/bench-patch and is deleted otherwise)
#
# Needs: nginx, zsync, zsyncmake, md5sum, unzip, curl, bc, GNU time (/usr/bin/time), python3.
set -euo pipefail

repo=$(cd "$(dirname "$0")/../.." && pwd)
. "$repo/bench/lib.sh"
build="$repo/build"
size_mib=1024
runs=5
keep=0
while [ $# -gt 0 ]; do
    case "$1" in
        --build) build=$(cd "$2" && pwd); shift 2 ;;
        --size-mib) size_mib=$2; shift 2 ;;
        --runs) runs=$2; shift 2 ;;
        --keep) keep=1; shift ;;
        -h|--help) sed -n '2,23p' "$0"; exit 0 ;;
        *) echo "unknown argument $1" >&2; exit 1 ;;
    esac
done

update="$build/tools/veltrano-update/veltrano-update"
packer="$build/tools/veltrano-pack/veltrano-pack"
planner="$build/bench/patch/bench_patch"
for tool in "$update" "$packer"; do
    [ -x "$tool" ] || { echo "missing $tool: build the targets veltrano-update and veltrano-pack first" >&2; exit 1; }
done
bench_need nginx zsync zsyncmake md5sum unzip curl bc python3
[ -x /usr/bin/time ] || { echo "missing GNU time (/usr/bin/time)" >&2; exit 1; }

work="$build/bench-patch"
cleanup() {
    bench_stop_nginx
    if [ "$keep" = 0 ]; then rm -rf "$work"; fi
}
trap cleanup EXIT
rm -rf "$work"
# www/pub holds what is served; every side and run reaches it through a link of its own
# (www/SIDE-RUN), so that the access log tells the sides' bytes apart.
mkdir -p "$work"/{v1,www/pub,nginx,xdg,runtime,out}
chmod 700 "$work/runtime"
bench_machine
started=$(date +%s)

echo "== generating a game of $size_mib MiB and its next version"
bench_generate_game "$work/v1" "$size_mib" 20261213 >/dev/null
python3 - "$work/v1" "$work/v2" <<'PY'
import os, random, sys
old, new = sys.argv[1], sys.argv[2]
rng = random.Random(20261214)
files = sorted(os.path.relpath(os.path.join(d, f), old) for d, _, fs in os.walk(old) for f in fs if f != "run.sh")
for rel in files + ["run.sh"]:
    os.makedirs(os.path.dirname(os.path.join(new, rel)), exist_ok=True)
    os.link(os.path.join(old, rel), os.path.join(new, rel))
def replace(rel, data):
    # Linked to the old version's file: write a new one, leave that one alone.
    path = os.path.join(new, rel)
    os.unlink(path)
    with open(path, "wb") as f:
        f.write(data)
def read(rel):
    with open(os.path.join(old, rel), "rb") as f:
        return f.read()
large = max(files, key=lambda rel: os.path.getsize(os.path.join(old, rel)))
rest = [rel for rel in files if rel != large]
rng.shuffle(rest)
removed, changed = rest[:10], rest[10:10 + max(1, len(files) * 3 // 100)]
for rel in removed:
    os.unlink(os.path.join(new, rel))
rewritten = 0
for rel in changed:
    data = bytearray(read(rel))
    n = min(len(data), rng.randint(1 << 10, 8 << 10))
    at = rng.randint(0, len(data) - n)
    data[at:at + n] = rng.randbytes(n)
    rewritten += n
    replace(rel, bytes(data))
data = read(large)
at = rng.randint(1 << 10, 16 << 10)
inserted = rng.randint(256, 4096)
replace(large, data[:at] + rng.randbytes(inserted) + data[at:])
for i in range(10):
    os.makedirs(os.path.join(new, "added"), exist_ok=True)
    with open(os.path.join(new, "added", "new%02d.dat" % i), "wb") as f:
        f.write(rng.randbytes(rng.randint(4 << 10, 256 << 10)))
print("%d files; version 2: %d changed in place (%d bytes rewritten), 10 removed, 10 added, "
      "%d bytes inserted at %d of %s (%d bytes)" % (len(files), len(changed), rewritten, inserted, at, large, len(data)))
PY

echo "== packing both versions (chunked), making the zsync control file"
pub="$work/www/pub"
"$packer" --game "$work/v1" --version 1.0.0 --out-dir "$pub" --manifest "$pub/v1.json" --download-thread 10 >/dev/null
"$packer" --game "$work/v2" --version 2.0.0 --out-dir "$pub" --manifest "$pub/v2.json" --download-thread 10 --force true >/dev/null
rm -rf "$work/v1" "$work/v2"
v1zip="$pub/game-1.0.0.zip"
v2zip="$pub/game-2.0.0.zip"
v2md5=$(md5sum "$v2zip" | cut -d' ' -f1)
# The archive's address is relative to the control file's, so each side's link serves both.
zsyncmake -u game-2.0.0.zip -o "$pub/game-2.0.0.zip.zsync" "$v2zip" >/dev/null 2>&1
printf 'archives: 1.0.0 %s bytes, 2.0.0 %s bytes (%s entries); zsync control file %s bytes\n' \
    "$(stat -c %s "$v1zip")" "$(stat -c %s "$v2zip")" "$(unzip -Z1 "$v2zip" | wc -l)" "$(stat -c %s "$pub/game-2.0.0.zip.zsync")"
if [ -x "$planner" ]; then
    echo "what the patch planner fetches from 2.0.0's archive, given 1.0.0's index:"
    "$planner" --indexes "$v1zip.index" "$v2zip.index"
else
    echo "patch planner figure: not taken ($planner is not built)"
fi

bench_start_nginx "$work/nginx" "$work/www" "" "$work/nginx/access.log"
base=$bench_base
export XDG_RUNTIME_DIR="$work/runtime"

# A launcher folder LAUNCHER whose game comes from www/SIDE-RUN with manifest MANIFEST.
configure() {  # LAUNCHER SIDE-RUN MANIFEST
    local url="$base/$2/"
    ln -sfn pub "$work/www/$2"
    mkdir -p "$1"
    cat >"$1/launcher.cfg" <<CFG
{"ver_url":"$url$3","ver_src_url":"$url$3","game_url":"$url","game_src_url":"$url",
 "game_dir":"game","game_exe_name":"run.sh","report_url":"$base/report","app_name":"bench"}
CFG
}
# Runs veltrano-update for LAUNCHER with its download folder under XDG; prints "seconds maxrss_kib".
run_update() {  # LAUNCHER XDG
    XDG_DATA_HOME="$2" bench_measure "$work" "$update" --dir "$1" \
        || { tail -5 "$1/Veltrano.log" >&2; exit 1; }
}
installed() {  # LAUNCHER VERSION
    [ "$(cat "$1/game/version" 2>/dev/null)" = "$2" ] || { echo "$1 does not hold version $2" >&2; exit 1; }
}
verify() {  # LAUNCHER XDG: the installed game against its index
    XDG_DATA_HOME="$2" "$update" --dir "$1" --verify >/dev/null || { echo "$1: the installed game differs from its index" >&2; exit 1; }
}
fresh() { rm -rf "$work/out"; mkdir -p "$work/out"; sync; }

patch_time=(); zsync_time=(); full_time=()
patch_mem=0; zsync_mem=0; full_mem=0
more() { [ "$2" -gt "${!1}" ] && printf -v "$1" %s "$2"; return 0; }

run_patch() {
    fresh
    local launcher="$work/out/patch" xdg="$work/out/patch-xdg" t m
    configure "$launcher" "install-$run" v1.json
    run_update "$launcher" "$xdg" >/dev/null
    installed "$launcher" 1.0.0
    configure "$launcher" "patch-$run" v2.json
    read -r t m < <(run_update "$launcher" "$xdg")
    installed "$launcher" 2.0.0
    [ "$run" != 1 ] || verify "$launcher" "$xdg"
    patch_time+=("$t"); more patch_mem "$m"
    line="$line  patch $t s"
}
run_zsync() {
    fresh
    local url="$base/zsync-$run/game-2.0.0.zip.zsync" t1 m1 t2 m2 t3 m3
    ln -sfn pub "$work/www/zsync-$run"
    read -r t1 m1 < <(cd "$work/out" && bench_measure "$work" zsync -q -i "$v1zip" -o "$work/out/game.zip" "$url")
    read -r t2 m2 < <(bench_measure "$work" md5sum "$work/out/game.zip")
    [ "$(md5sum "$work/out/game.zip" | cut -d' ' -f1)" = "$v2md5" ] || { echo "zsync's archive differs from 2.0.0's" >&2; exit 1; }
    read -r t3 m3 < <(bench_measure "$work" unzip -q -o "$work/out/game.zip" -d "$work/out/game")
    [ "$(cat "$work/out/game/version")" = 2.0.0 ] || { echo "zsync's archive did not unpack" >&2; exit 1; }
    local t
    t=$(printf '%.2f' "$(echo "$t1 + $t2 + $t3" | bc -l)")
    zsync_time+=("$t"); more zsync_mem "$m1"; more zsync_mem "$m2"; more zsync_mem "$m3"
    line="$line  zsync $t1 + md5sum $t2 + unzip $t3 = $t s"
}
run_full() {
    fresh
    local launcher="$work/out/full" xdg="$work/out/full-xdg" t m
    configure "$launcher" "full-$run" v2.json
    read -r t m < <(run_update "$launcher" "$xdg")
    installed "$launcher" 2.0.0
    [ "$run" != 1 ] || verify "$launcher" "$xdg"
    full_time+=("$t"); more full_mem "$m"
    line="$line  full $t s"
}

echo "== $runs runs, the sides' order rotating"
[ "$runs" -ge 5 ] || echo "== note: $runs runs give no meaningful median or spread; use at least 5"
sides=(patch zsync full)
for run in $(seq "$runs"); do
    line="run $run:"
    for i in 0 1 2; do "run_${sides[$(((run - 1 + i) % 3))]}"; done
    echo "$line"
done
fresh
bench_stop_nginx

# Bytes nginx sent for each side, per run: SIDE-RUN is the first segment of every logged path.
served() {  # SIDE: prints "median_bytes median_requests"
    local bytes=() requests=() run
    for run in $(seq "$runs"); do
        read -r b r < <(awk -v p="/$1-$run/" 'index($1, p) == 1 {b += $3; r++} END {print b + 0, r + 0}' "$work/nginx/access.log")
        bytes+=("$b"); requests+=("$r")
    done
    echo "$(median "${bytes[@]}") $(median "${requests[@]}")"
}
read -r patch_bytes patch_requests < <(served patch)
read -r zsync_bytes zsync_requests < <(served zsync)
read -r full_bytes full_requests < <(served full)
patch=$(median "${patch_time[@]}"); zsync=$(median "${zsync_time[@]}"); full=$(median "${full_time[@]}")

printf '\n%-34s %9s %13s %15s %11s %9s\n' "side ($runs runs, medians)" "time s" "spread s" "served bytes" "requests" "peak RSS"
row() { printf '%-34s %9.2f %13s %15.0f %11.0f %5d MiB\n' "$1" "$2" "$3" "$4" "$5" "$(($6 / 1024))"; }
row "patch: veltrano-update 1.0.0->2.0.0" "$patch" "$(spread "${patch_time[@]}")" "$patch_bytes" "$patch_requests" "$patch_mem"
row "zsync -i 1.0.0 + md5sum + unzip" "$zsync" "$(spread "${zsync_time[@]}")" "$zsync_bytes" "$zsync_requests" "$zsync_mem"
row "full: veltrano-update into empty" "$full" "$(spread "${full_time[@]}")" "$full_bytes" "$full_requests" "$full_mem"
ratio() { echo "$1 / $2" | bc -l; }
printf 'patch/zsync: time %.2f, bytes %.3f\n' "$(ratio "$patch" "$zsync")" "$(ratio "$patch_bytes" "$zsync_bytes")"
printf 'patch/full:  time %.2f, bytes %.3f\n' "$(ratio "$patch" "$full")" "$(ratio "$patch_bytes" "$full_bytes")"
echo "served bytes: nginx's bytes_sent (headers included) of every request of the timed step; the patch"
echo "side's 1.0.0 install is not counted. Time and RSS from GNU time; the zsync side's RSS is its largest tool's."
bench_machine
echo "took $(($(date +%s) - started)) s"
