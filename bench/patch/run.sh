#!/usr/bin/env bash
# Patch benchmark: a generated game (as bench/update makes it) and a next version of it with the
# changes a release brings (bytes inserted into some files, others rewritten, appended to, removed
# or added), both packed with several average chunk sizes; prints what the patch planner would
# fetch from the new archive, against the archive's size.
#
#   bench/patch/run.sh [--build DIR] [--size-mib N] [--keep]
#
# --build     build folder holding bench/patch/bench_patch (default: build)
# --size-mib  size of the generated game (default: 256)
# --keep      keep the generated data (in BUILD/bench-patch; deleted otherwise)
set -euo pipefail

repo=$(cd "$(dirname "$0")/../.." && pwd)
build="$repo/build"
size_mib=256
keep=0
while [ $# -gt 0 ]; do
    case "$1" in
        --build) build=$(cd "$2" && pwd); shift 2 ;;
        --size-mib) size_mib=$2; shift 2 ;;
        --keep) keep=1; shift ;;
        -h|--help) sed -n '2,12p' "$0"; exit 0 ;;
        *) echo "unknown argument $1" >&2; exit 1 ;;
    esac
done
bench="$build/bench/patch/bench_patch"
[ -x "$bench" ] || { echo "missing $bench: build the target bench_patch first" >&2; exit 1; }

work="$build/bench-patch"
cleanup() { if [ "$keep" = 0 ]; then rm -rf "$work"; fi; }
trap cleanup EXIT
rm -rf "$work"
mkdir -p "$work/old" "$work/out"

echo "== generating a game of $size_mib MiB and its next version"
python3 - "$work" "$size_mib" <<'PY'
import os, random, shutil, sys
work, size_mib = sys.argv[1], int(sys.argv[2])
old, new = os.path.join(work, "old"), os.path.join(work, "new")
rng = random.Random(20261213)
words = [("".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(3, 9)))).encode() for _ in range(2000)]
def text(n):
    out = bytearray()
    while len(out) < n:
        out += b" ".join(rng.choice(words) for _ in range(12)) + b" %d\n" % rng.randint(0, 10**6)
    return bytes(out[:n])
def noise(n):
    return rng.randbytes(n)
total, written, index = size_mib << 20, 0, 0
while written < total:
    kind = rng.random()
    n = rng.randint(1 << 10, 64 << 10) if kind < 0.65 else rng.randint(64 << 10, 1 << 20) if kind < 0.98 else rng.randint(2 << 20, 16 << 20)
    n = min(n, total - written)
    folder = os.path.join(old, "pak%02d" % (index % 40))
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "f%05d.dat" % index), "wb") as f:
        f.write(text(n) if index % 2 == 0 else noise(n))
    written += n
    index += 1
shutil.copytree(old, new)
files = sorted(os.path.join(d, f) for d, _, fs in os.walk(new) for f in fs)
counts = {"inserted": 0, "rewritten": 0, "appended": 0, "removed": 0, "added": 0}
for path in files:
    r = rng.random()
    data = open(path, "rb").read()
    if r < 0.05:
        at = rng.randint(0, len(data))
        data = data[:at] + noise(rng.randint(1, 4096)) + data[at:]
        counts["inserted"] += 1
    elif r < 0.07:
        data = noise(len(data))
        counts["rewritten"] += 1
    elif r < 0.10:
        data += text(rng.randint(1, 32 << 10))
        counts["appended"] += 1
    elif r < 0.11:
        os.remove(path)
        counts["removed"] += 1
        continue
    else:
        continue
    open(path, "wb").write(data)
for i in range(len(files) // 100):
    with open(os.path.join(new, "pak%02d" % (i % 40), "new%04d.dat" % i), "wb") as f:
        f.write(text(rng.randint(1 << 10, 256 << 10)))
    counts["added"] += 1
print("%d files; next version: %s" % (len(files), ", ".join("%d %s" % (v, k) for k, v in counts.items())))
PY

echo "== packing both with each chunk size and planning the patch"
"$bench" "$work/old" "$work/new" "$work/out"
