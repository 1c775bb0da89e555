# Sourced by the scripts that run wine. wine links a prefix's Desktop, Documents and other user folders
# to the home folder and its menu builder writes .desktop files and icons there: a run keeps all of
# that inside a folder of its own.

# veltrano_wine_home FOLDER: HOME and the XDG folders inside FOLDER, the menu builder off.
veltrano_wine_home() {
  local home=$1
  mkdir -p "$home/Desktop" "$home/.config" "$home/.local/share" "$home/.cache"
  export HOME=$home XDG_CONFIG_HOME=$home/.config XDG_DATA_HOME=$home/.local/share
  export XDG_CACHE_HOME=$home/.cache XDG_DESKTOP_DIR=$home/Desktop
  export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:+$WINEDLLOVERRIDES;}winemenubuilder.exe=d"
}

# veltrano_wine_own_folders: once $WINEPREFIX is made, its user folders that are links (to the home
# folder, in prefixes made before veltrano_wine_home too) become folders inside the prefix.
veltrano_wine_own_folders() {
  local link
  for link in "$WINEPREFIX"/drive_c/users/*/*; do
    if [ -L "$link" ]; then
      rm -f "$link"
      mkdir -p "$link"
    fi
  done
}

