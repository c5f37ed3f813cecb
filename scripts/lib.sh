# Shared set-up of scripts/run and scripts/test: install what is missing,
# configure and build. Sourced, not run.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

ensure_packages() {
  local missing=()
  local p
  while read -r p; do
    case "$p" in ''|'#'*) continue ;; esac
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done < "$ROOT/scripts/packages.txt"
  if [ "${#missing[@]}" -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    as_root apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}

# build_preset PRESET [TARGET...]: configures and builds (all, or the
# targets named). ORTAVI_WERROR=1 (CI) turns every warning into an error.
build_preset() {
  local preset="$1"
  shift
  local werror=OFF
  [ "${ORTAVI_WERROR:-}" = 1 ] && werror=ON
  # Every time: a changed preset must reach an existing build directory
  # (fast when nothing changed).
  cmake --preset "$preset" -DORTAVI_WERROR="$werror" >/dev/null
  local targets=()
  [ "$#" -gt 0 ] && targets=(--target "$@")
  cmake --build --preset "$preset" -j "$(nproc)" "${targets[@]}"
}

# A path as one quoted argument of a desktop entry's Exec line.
desktop_exec_quote() {
  local s="$1" out="" c i
  for ((i = 0; i < ${#s}; i++)); do
    c="${s:i:1}"
    case "$c" in
      '"' | '`' | '$') out+="\\\\$c" ;;
      '\') out+='\\\\' ;;
      '%') out+='%%' ;;
      *) out+="$c" ;;
    esac
  done
  printf '"%s"' "$out"
}

# The menu entry and its icons for this user: the entry starts $1 (the
# built program, which itself runs the newest installed version); icons come
# from $2 (default apps/desktop/icons/hicolor) when it is there.
install_desktop_entry() {
  local exe="$1"
  local icons="${2:-$ROOT/apps/desktop/icons/hicolor}"
  local share="${XDG_DATA_HOME:-$HOME/.local/share}"
  local apps="$share/applications"
  local entry="$apps/dev.ortavi.desktop.desktop"
  local exec_value line
  exec_value="$(desktop_exec_quote "$exe")"
  mkdir -p "$apps"
  while IFS= read -r line; do
    case "$line" in
      Exec=*) printf 'Exec=%s\n' "$exec_value" ;;
      *) printf '%s\n' "$line" ;;
    esac
  done < "$ROOT/apps/desktop/dev.ortavi.desktop.desktop" > "$entry.tmp"
  chmod 0644 "$entry.tmp"
  mv -f "$entry.tmp" "$entry"
  if [ -d "$icons" ]; then
    local f
    while IFS= read -r f; do
      install -D -m 0644 "$icons/$f" "$share/icons/hicolor/$f"
    done < <(cd "$icons" && find . -type f -path './*/apps/dev.ortavi.desktop.*' | sed 's|^\./||')
  fi
}
