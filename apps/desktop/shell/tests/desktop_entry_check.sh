#!/usr/bin/env bash
# The menu entry that scripts/run installs: put in place for a fixture user
# with fixture icons, then started by GLib as a desktop does it, from a
# program path with blanks and the characters the Exec line must escape
# (GLib cannot start a program whose path holds "%", so none is tried).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../../.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

export HOME="$work/home"
unset XDG_DATA_HOME
mkdir -p "$HOME"
dir="$work/a dir \$HOME \"q\" \`x\` back\\slash"
mkdir -p "$dir"
exe="$dir/corvana"
printf '#!/bin/sh\nprintf "%%s|" "$0" "$@" > "%s/ran"\n' "$work" > "$exe"
chmod 0755 "$exe"
icons="$work/icons"
mkdir -p "$icons/64x64/apps" "$icons/scalable/apps" "$icons/64x64/apps/other"
printf 'png' > "$icons/64x64/apps/dev.ortavi.desktop.png"
printf 'svg' > "$icons/scalable/apps/dev.ortavi.desktop.svg"
printf 'no' > "$icons/64x64/apps/other.png"

(source "$ROOT/scripts/lib.sh" && install_desktop_entry "$exe" "$icons")
# Again, over the first: the same result.
(source "$ROOT/scripts/lib.sh" && install_desktop_entry "$exe" "$icons")

entry="$HOME/.local/share/applications/dev.ortavi.desktop.desktop"
[ -f "$entry" ] || fail "no entry at $entry"
[ "$(stat -c %a "$entry")" = 644 ] || fail "entry mode $(stat -c %a "$entry")"
grep -qx 'Icon=dev.ortavi.desktop' "$entry" || fail "no Icon line"
grep -qx 'Type=Application' "$entry" || fail "no Type line"
# The window's WM_CLASS is the entry's own name (checked against the real
# window in ShellWindow).
grep -qx "StartupWMClass=$(basename "$entry" .desktop)" "$entry" || fail "StartupWMClass is not the entry's name"
[ "$(grep -c '^Exec=' "$entry")" = 1 ] || fail "not one Exec line"
[ "$(cat "$HOME/.local/share/icons/hicolor/64x64/apps/dev.ortavi.desktop.png")" = png ] || fail "png icon"
[ "$(cat "$HOME/.local/share/icons/hicolor/scalable/apps/dev.ortavi.desktop.svg")" = svg ] || fail "svg icon"
[ ! -e "$HOME/.local/share/icons/hicolor/64x64/apps/other.png" ] || fail "an icon of another name was copied"
ls "$HOME/.local/share/applications" | grep -q tmp && fail "a temporary file was left"

# GLib reads the Exec line back to the very program path.
gio launch "$entry" >"$work/gio.log" 2>&1 || fail "gio launch failed: $(cat "$work/gio.log")"
for _ in $(seq 50); do [ -f "$work/ran" ] && break; sleep 0.1; done
[ "$(cat "$work/ran" 2>/dev/null)" = "$exe|" ] || fail "started '$(cat "$work/ran" 2>/dev/null)' instead of '$exe|'"

# Without an icon directory the entry is still written.
rm -rf "$HOME/.local"
(source "$ROOT/scripts/lib.sh" && install_desktop_entry "$exe" "$work/none")
[ -f "$entry" ] || fail "no entry without icons"
echo "desktop entry: ok"
