#!/usr/bin/env bash
# The studio's installer under wine, made by scripts/make-installer.sh from a studio folder and the
# built veltrano.exe, against the Linux veltrano-devserver, in a wine prefix of its own:
# setup_partner7.exe /S installs where the uninstall entry points and completes the entry; run again
# without /S it starts the installed launcher as its child, which takes partner7 as its file
# parameter; the registered uninstaller, run with /S while the launcher and the game run, ends them
# and removes what the launcher and the installer made, and only that (the prefix's user folders and
# the registry listed before and after). The signing hook sees the launcher, the uninstaller and the
# installer.
#   installer_e2e.sh <veltrano-devserver> <veltrano-pack> <veltrano.exe> <win_helper.exe> <wine>
#                    <source dir> <prefix folder>
set -euo pipefail
devserver=$1 pack=$2 launcher=$3 helper=$4 wine=$5 src=$6 own=$7

if [ -z "${DISPLAY:-}" ]; then
  echo "no X display: scripts/test-windows.sh starts one for the window tests" >&2
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/veltrano-win-installer-XXXXXX")
wineserver=$(dirname "$(readlink -f "$(command -v "$wine")")")/wineserver
[ -x "$wineserver" ] || wineserver=wineserver
# A prefix of its own (kept between runs: its first start takes a while), so that the listings below
# see only this test's doing, and a home of its own for wine's links.
# shellcheck source=scripts/wine-env.sh
. "$src/scripts/wine-env.sh"
veltrano_wine_home "$own/home"
export WINEPREFIX=$own/prefix WINEDEBUG=-all
server_pid=""
cleanup() {
  "$wineserver" -k >/dev/null 2>&1 || true
  [ -z "$server_pid" ] || { kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT

# shellcheck source=e2e_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/e2e_lib.sh"

WINEDLLOVERRIDES="$WINEDLLOVERRIDES;mscoree,mshtml=" "$wine" wineboot -i >/dev/null 2>&1 || true
veltrano_wine_own_folders
user_dir=$(find "$WINEPREFIX/drive_c/users" -mindepth 1 -maxdepth 1 -type d ! -name Public | head -n 1)
[ -n "$user_dir" ] || { echo "the prefix has no user folder" >&2; exit 1; }
roaming=$user_dir/AppData/Roaming local=$user_dir/AppData/Local desktop=$user_dir/Desktop
key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\qrvn'
neighbour='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\another-game'
app_name='Emberfall 试玩'
installed=$roaming/QRVN-FLASH

# What an earlier, failed run may have left.
"$wine" reg delete "$key" /f >/dev/null 2>&1 || true
rm -rf "$installed" "$local/Launcher-FlashGame-QRVN" "$desktop/$app_name.lnk"

# ---- the game on the server: a program that waits until it is ended, named as configured ----
mkdir -p "$work/game" "$work/server"
cp "$helper" "$work/game/game.exe"
"$pack" --game "$work/game" --version 1.0.1 --out-dir "$work/server" >/dev/null
"$devserver" --root "$work/server" >"$work/devserver.out" 2>"$work/devserver.err" &
server_pid=$!
wait_for 30 test -s "$work/devserver.out" || { cat "$work/devserver.err" >&2; exit 1; }
base=$(head -n 1 "$work/devserver.out")

# ---- the studio's folder and its installer ----
studio=$work/studio
mkdir -p "$studio/res"
for image in bg process_bg process close mask icon; do
  convert -size 40x20 xc:"#336699" "PNG32:$studio/res/$image.png"
done
cat >"$studio/launcher.cfg" <<EOF2
{"app_name":"$app_name","ver_url":"$base/version.json","game_url":"$base/","game_dir":"game",
 "game_exe_name":"game.exe","web_url":"$base/page.html","launcher_icon":"res/icon.png",
 "win_width":320,"win_height":200,"web_x":10,"web_y":10,"web_size_width":100,"web_size_height":80}
EOF2
# The signing hook: records what it was given.
"$src/scripts/make-installer.sh" --studio "$studio" --launcher "$launcher" --version 3.0.1 \
  --publisher 'Veltrano "Test" Studio' --sign "echo >>'$work/signed.txt'" --out "$work/setup.exe" \
  >"$work/make.out" 2>&1 || { cat "$work/make.out" >&2; exit 1; }
# The uninstaller reaches it under a temporary name, before it is packed.
signed=$(sed 's#.*[/\\]##' "$work/signed.txt" | tr '\n' ' ')
[[ "$signed" =~ ^launcher\.exe\ [^\ ]+\ installer\.exe\ $ ]] || fail "the signing hook saw: $signed"
strings -el "$work/setup.exe" | grep -qx 3.0.1 || fail "the installer carries no version information"
cp "$work/setup.exe" "$work/setup_partner7.exe"

# ---- before: the user folders and an unrelated entry ----
mkdir -p "$roaming/Another Studio" "$local/Another Game"
echo keep >"$roaming/Another Studio/keep.txt"
echo keep >"$local/Another Game/keep.txt"
echo keep >"$desktop/Another Game.lnk"
"$wine" reg add "$neighbour" /v DisplayName /d "Another Game" /f >/dev/null
# Everything under the user's folder but the system's temporary files and the browser engine's
# cache and cookies, which the login page's visit leaves there as in any browser.
listing() {
  (cd "$user_dir" && find . \( -path ./Temp -o -path './AppData/Local/Microsoft/Windows/INet*' \) -prune -o -print |
    LC_ALL=C sort)
}
listing >"$work/before.txt"
"$wine" reg query "$key" >/dev/null 2>&1 && fail "the uninstall entry exists before the installation"

# ---- silent installation ----
"$wine" "$work/setup_partner7.exe" /S >"$work/setup.out" 2>&1 || fail "the silent installation ended with status $?"
# The entry's values, read by value(): texts as written, numbers in hexadecimal. Exported, since
# reg's listing converts text to the console's code page.
"$wine" reg export "$key" 'Z:'"$work/entry.reg" /y >/dev/null 2>&1 || fail "no uninstall entry"
iconv -f UTF-16 -t UTF-8 "$work/entry.reg" 2>/dev/null | tr -d '\r' >"$work/entry.txt" || true
value() {
  sed -n -e "s/^\"$1\"=\"\(.*\)\"\$/\1/p" -e "s/^\"$1\"=dword:/0x/p" "$work/entry.txt" |
    sed 's/\\\(.\)/\1/g'
}
unix_path() { "$wine" winepath -u "$1" 2>/dev/null | tr -d '\r'; }
for file in Launcher-FlashGame-QRVN.exe launcher.cfg res/bg.png uninstall.exe; do
  [ -f "$installed/$file" ] || fail "not installed: $file"
done
uninstaller=$(value UninstallString)
[ "$uninstaller" = "$(value DisplayIcon | sed 's#Launcher-FlashGame-QRVN.exe$#uninstall.exe#')" ] ||
  fail "UninstallString and DisplayIcon name different folders: $uninstaller, $(value DisplayIcon)"
[ "$(unix_path "$uninstaller")" -ef "$installed/uninstall.exe" ] || fail "UninstallString names $uninstaller"
[ "$(unix_path "$(value DisplayIcon)")" -ef "$installed/Launcher-FlashGame-QRVN.exe" ] ||
  fail "DisplayIcon names $(value DisplayIcon)"
rows=("DisplayName|$app_name" "DisplayVersion|3.0.1" 'Publisher|Veltrano "Test" Studio' "NoModify|0x00000001"
  "NoRepair|0x00000001")
for row in "${rows[@]}"; do
  [ "$(value "${row%%|*}")" = "${row#*|}" ] || fail "${row%%|*} is '$(value "${row%%|*}")', expected '${row#*|}'"
done
size=$(value EstimatedSize)
[ -n "$size" ] && [ $((size)) -gt 0 ] || fail "EstimatedSize is '$size'"
[ -e "$installed/fileparam.txt" ] && fail "the silent installation started the launcher"

# ---- installed again, not silently: the launcher starts as the installer's child ----
"$wine" "$work/setup_partner7.exe" >"$work/setup.out" 2>&1 || fail "the installation ended with status $?"
wait_for 60 test -s "$installed/fileparam.txt" || fail "the launcher wrote no fileparam.txt"
[ "$(cat "$installed/fileparam.txt" 2>/dev/null)" = partner7 ] ||
  fail "fileparam.txt holds '$(cat "$installed/fileparam.txt" 2>/dev/null)'"
address_logged() { grep -q "address is $base/page.html?.*fileparam=partner7" "$installed/Veltrano.log" 2>/dev/null; }
wait_for 60 address_logged || fail "the page's address does not carry fileparam=partner7"
wait_for 120 test -f "$installed/game/game.exe" || fail "the launcher did not install the game"
if wait_for 30 test -f "$desktop/$app_name.lnk"; then
  # launcher_icon is a PNG, which the shell cannot draw from: the shortcut names no such icon.
  strings -el "$desktop/$app_name.lnk" | grep -q 'icon\.png' && fail "the shortcut's icon is the PNG"
else
  fail "the launcher made no desktop shortcut"
fi
[ -d "$local/Launcher-FlashGame-QRVN" ] || fail "the launcher has no download folder"
"$wine" "$installed/game/game.exe" sleep >/dev/null 2>&1 &
game_pid=$!
running() { pgrep -f "$1" >/dev/null; }
wait_for 60 running 'game\.exe sleep' || fail "the game did not start"
running 'Launcher-FlashGame-QRVN\.exe' || fail "the launcher is not running before the uninstallation"
cp "$installed/Veltrano.log" "$work/launcher.log" 2>/dev/null || true

# ---- the registered uninstaller, silent, ends both and removes everything both made ----
# It runs on from a copy of itself in the temporary folder, so its end is waited for by its effects.
"$wine" "$uninstaller" /S >"$work/uninstall.out" 2>&1 || fail "the uninstaller ended with status $?"
gone() { ! "$wine" reg query "$key" >/dev/null 2>&1 && ! [ -e "$installed" ]; }
wait_for 120 gone || fail "the uninstaller did not remove the entry and the launcher's folder"
wait_for 30 eval '! running "Launcher-FlashGame-QRVN\.exe"' || fail "the launcher still runs"
if wait_for 30 eval '! running "game\.exe sleep"'; then
  wait "$game_pid" 2>/dev/null || true
else
  fail "the game still runs"
fi
listing >"$work/after.txt"
diff "$work/before.txt" "$work/after.txt" >&2 || fail "the user's folders differ from before the installation"
[ "$("$wine" reg query "$neighbour" /v DisplayName 2>/dev/null | tr -d '\r' | sed -n 's/.*REG_SZ *//p')" = "Another Game" ] ||
  fail "the uninstaller touched another entry"

"$wine" reg delete "$neighbour" /f >/dev/null 2>&1 || true
rm -rf "$roaming/Another Studio" "$local/Another Game" "$desktop/Another Game.lnk"
if [ "$failures" -gt 0 ]; then
  echo "$failures checks failed; the launcher's log:" >&2
  tail -25 "$work/launcher.log" >&2 2>/dev/null || true
  exit 1
fi
echo "the installer passed every check"
