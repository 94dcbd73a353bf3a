#!/usr/bin/env bash
# OBS Studio itself, started under a private Xvfb screen with vizorel-obs installed into a
# private user folder by the documented install command: its log must show the module loaded
# and the filter registered. Exit 77 (skipped) where OBS or Xvfb is not installed.
set -uo pipefail
build=$1
command -v obs >/dev/null || { echo "skipped: OBS Studio is not installed"; exit 77; }
command -v Xvfb >/dev/null || { echo "skipped: Xvfb is not installed"; exit 77; }

work=$(mktemp -d)
obs_pid= xvfb_pid=
finish() {
  [ -n "$obs_pid" ] && kill "$obs_pid" 2>/dev/null && wait "$obs_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap finish EXIT
export XDG_CONFIG_HOME=$work/config HOME=$work

cmake --install "$build" --component vizorel-obs \
  --prefix "$XDG_CONFIG_HOME/obs-studio/plugins/vizorel-obs" >/dev/null || exit 1

exec 3<> <(:)
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
read -r -t 30 number <&3 || { echo "Xvfb did not start"; exit 1; }
export DISPLAY=:$number LIBGL_ALWAYS_SOFTWARE=1

obs --disable-shutdown-check --multi >"$work/obs.out" 2>&1 &
obs_pid=$!
logs=$XDG_CONFIG_HOME/obs-studio/logs
for _ in $(seq 1 120); do
  if grep -qs "Loaded Modules:" "$logs"/*.txt; then break; fi
  kill -0 "$obs_pid" 2>/dev/null || break
  sleep 0.5
done
log=$(ls "$logs"/*.txt 2>/dev/null | head -1)
[ -n "$log" ] || { echo "OBS wrote no log"; cat "$work/obs.out"; exit 1; }
status=0
grep -q "\[vizorel-obs\] filter 'Loupe (Vizorel)' (vizorel_loupe_filter) registered: 10 controls" \
  "$log" || { echo "the filter is not registered in OBS's log"; status=1; }
sed -n '/Loaded Modules:/,/^[0-9:.]*: -/p' "$log" | grep -q " vizorel-obs.so$" ||
  { echo "vizorel-obs.so is not among OBS's loaded modules"; status=1; }
[ $status -eq 0 ] && echo "OBS loaded vizorel-obs from the user's plug-in folder and registered the filter"
[ $status -eq 0 ] || cat "$log"
exit $status
