#!/usr/bin/env bash
# Builds a studio's Windows installer (setup.exe) with makensis, on Linux. The installer puts the
# launcher, its launcher.cfg and res/ into %APPDATA%\QRVN-FLASH\ for the current user, completes the
# uninstall entry and starts the launcher; the uninstaller removes what both made. The studio renames
# copies to setup_<param>.exe per partner: the launcher keeps <param> as its file parameter.
#
#   scripts/make-installer.sh --studio DIR --launcher veltrano.exe --version X.Y.Z --publisher NAME
#                             [--name "Display name"] [--icon FILE.ico] [--sign COMMAND] [--out setup.exe]
#
#   --studio DIR    the studio's folder: launcher.cfg, res/, and optional .ico files beside them,
#                   which are installed beside the launcher too
#   --launcher EXE  the 32-bit veltrano.exe (scripts/build-windows.sh); a 64-bit one gets a 64-bit
#                   installer
#   --name          the name players see (default: app_name of launcher.cfg)
#   --icon          the installer's and uninstaller's icon (default: the studio folder's first .ico)
#   --sign COMMAND  the code-signing step: COMMAND FILE is run on the launcher before it is packed, on
#                   the uninstaller and on the finished installer, and must sign FILE in place
#                   (VELTRANO_SIGN in the environment does the same)
# Installs Debian's nsis package when makensis is missing.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

studio="" launcher="" version="" publisher="" name="" icon="" out=setup.exe
sign=${VELTRANO_SIGN:-}
usage() { sed -n '2,/^# Installs/p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || usage
  case "$1" in
    --studio) studio=$2 ;;
    --launcher) launcher=$2 ;;
    --version) version=$2 ;;
    --publisher) publisher=$2 ;;
    --name) name=$2 ;;
    --icon) icon=$2 ;;
    --sign) sign=$2 ;;
    --out) out=$2 ;;
    *) usage ;;
  esac
  shift 2
done
fail() { echo "make-installer.sh: $*" >&2; exit 1; }
[ -n "$studio" ] && [ -n "$launcher" ] && [ -n "$version" ] && [ -n "$publisher" ] || usage
[ -f "$studio/launcher.cfg" ] || fail "$studio has no launcher.cfg"
[ -d "$studio/res" ] || fail "$studio has no res/ folder"
[ -f "$launcher" ] || fail "no launcher program at $launcher"
[[ "$version" =~ ^[0-9]+(\.[0-9]+){0,3}$ ]] || fail "the version must be up to four numbers separated by points: $version"

if ! command -v makensis >/dev/null; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends nsis >/dev/null
fi

# A text member of launcher.cfg (JSON) as plain text; empty when absent or not a text.
cfg_text() {
  sed -n "s/.*\"$1\"[[:space:]]*:[[:space:]]*\"\(\([^\"\\\\]\|\\\\.\)*\)\".*/\1/p" "$studio/launcher.cfg" |
    head -n 1 | sed 's/\\\(["\\/]\)/\1/g'
}
app_name=$(cfg_text app_name)
game_exe=$(cfg_text game_exe_name)
game_exe=${game_exe##*/}
game_exe=${game_exe##*\\}
[ -n "$name" ] || name=$app_name
[ -n "$name" ] || fail "no display name: give --name or app_name in launcher.cfg"
if [ -z "$icon" ]; then
  icon=$(find "$studio" -maxdepth 2 -type f -iname '*.ico' | sort | head -n 1)
fi
[ -z "$icon" ] || [ -f "$icon" ] || fail "no icon at $icon"

# The launcher's machine type, from its PE header: a 64-bit launcher gets a 64-bit installer.
pe_offset=$(od -An -t u4 -j 60 -N 4 "$launcher" | tr -d ' ')
machine=$(od -An -t x2 -j $((pe_offset + 4)) -N 2 "$launcher" | tr -d ' ')
case "$machine" in
  014c) amd64=0 ;;
  8664) amd64=1 ;;
  *) fail "$launcher is not a Windows program for x86 or x86-64" ;;
esac

# Version information wants four numbers.
quad=$version
while [ "$(tr -cd . <<<"$quad" | wc -c)" -lt 3 ]; do quad+=.0; done

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cp "$launcher" "$stage/launcher.exe"
cp "$studio/launcher.cfg" "$stage/launcher.cfg"
cp -r "$studio/res" "$stage/res"
cp "$here/installer/setup.nsi" "$stage/setup.nsi"
mkdir -p "$(dirname "$out")"
out=$(cd "$(dirname "$out")" && pwd)/$(basename "$out")

if [ -n "$sign" ]; then
  printf '#!/usr/bin/env bash\nset -e\nexec >&2\n%s "$1"\n' "$sign" >"$stage/sign.sh"
  chmod +x "$stage/sign.sh"
  "$stage/sign.sh" "$stage/launcher.exe" || fail "the signing step failed on the launcher"
fi

# NSIS text: "$" doubled, quotes escaped.
nsis() { sed -e 's/\$/$$/g' -e 's/"/$\\"/g' <<<"$1"; }
{
  echo "!define DISPLAY_NAME \"$(nsis "$name")\""
  echo "!define PUBLISHER \"$(nsis "$publisher")\""
  echo "!define VERSION \"$version\""
  echo "!define VERSION_QUAD \"$quad\""
  echo "!define STAGE \"$(nsis "$stage")\""
  # makensis warns of any name beginning with "setup" (older Windows guessed elevation from it; the
  # installer's manifest asks for none): it writes another name, which is then moved.
  echo "!define OUT_FILE \"$(nsis "$stage/installer.exe")\""
  [ -z "$app_name" ] || echo "!define SHORTCUT_NAME \"$(nsis "$app_name")\""
  [ -z "$game_exe" ] || echo "!define GAME_EXE \"$(nsis "$game_exe")\""
  [ -z "$icon" ] || echo "!define ICON_FILE \"$(nsis "$(cd "$(dirname "$icon")" && pwd)/$(basename "$icon")")\""
  [ "$amd64" = 0 ] || echo "!define AMD64"
  [ -z "$sign" ] || echo "!define SIGN_SCRIPT \"$(nsis "$stage/sign.sh")\""
  echo "!macro STUDIO_FILES"
  find "$studio" -maxdepth 1 -type f -iname '*.ico' -print0 | sort -z | while IFS= read -r -d '' f; do
    cp "$f" "$stage/"
    echo "  File \"$(nsis "$stage/$(basename "$f")")\""
  done
  echo "!macroend"
} >"$stage/studio.nsh"

makensis -V2 -WX -INPUTCHARSET UTF8 "$stage/setup.nsi" >&2 || fail "makensis failed"
mv "$stage/installer.exe" "$out"
echo "$out"
