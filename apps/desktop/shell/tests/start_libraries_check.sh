#!/usr/bin/env bash
# The window's program links neither the HTTP client's library nor the
# installer's: they are opened at first use, so the start does not map and
# relocate them (and all they pull in) before main runs.
set -euo pipefail
exe="$1"
needed="$(readelf -d "$exe" | grep NEEDED)" || { echo "FAIL: readelf found no NEEDED entries in $exe" >&2; exit 1; }
grep -q 'libwebkit2gtk' <<< "$needed" || { echo "FAIL: not the window's program: $exe" >&2; exit 1; }
if grep -E 'lib(curl|archive)\.so' <<< "$needed"; then
  echo "FAIL: $exe links a library it should open at first use" >&2
  exit 1
fi
# And the dynamic loader really starts it without them: with no display it
# stops after the start, and a home of its own holds no installed version to
# hand over to.
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
# Without a display the program ends with an error status, which is fine.
trace="$(env -u DISPLAY -u WAYLAND_DISPLAY -u XDG_DATA_HOME HOME="$home" LD_DEBUG=libs "$exe" 2>&1 >/dev/null || true)"
grep -q 'calling init' <<< "$trace" || { echo "FAIL: the loader's trace of $exe is empty" >&2; exit 1; }
if grep -E 'calling init: .*lib(curl|archive)\.so' <<< "$trace"; then
  echo "FAIL: $exe loaded a library before main that it should open at first use" >&2
  exit 1
fi
echo "ok"
