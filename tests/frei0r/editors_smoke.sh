#!/usr/bin/env bash
# editors_smoke.sh shotcut|kdenlive BUILD_DIR SOURCE_DIR
#   Installs the built filter with `cmake --install` into a folder of its own (DESTDIR), starts
#   the editor under a private Xvfb with that installation, and finds the filter loaded: Shotcut's
#   log line "added filter "Loupe (Vizorel)"", or Kdenlive opening a project it saved with the
#   loupe on a clip and building the effect from its effect list ("XML parsing of frei0r.vizorel
#   ... found N parameters", N the parameters of our description), under its category. The
#   editor gets its own home and temporary folder, so nothing of the person running it is
#   touched, and it is ended with its whole process group. Exit 77 (a skip) when the editor or
#   Xvfb is not installed.
set -euo pipefail

app=${1:?usage: editors_smoke.sh shotcut|kdenlive BUILD_DIR SOURCE_DIR}
build=${2:?}
source=${3:?}
for tool in "$app" Xvfb; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed: skipped"; exit 77; }
done
if [ "$app" = kdenlive ]; then
  command -v dbus-run-session >/dev/null || { echo "dbus-run-session is missing: skipped"; exit 77; }
fi

work=$(mktemp -d)
app_group=""
xvfb_pid=""
finish() {
  [ -n "$app_group" ] && kill -9 -- "-$app_group" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap finish EXIT

# The one install command, into this folder.
DESTDIR="$work/root" cmake --install "$build" --prefix /usr/local >"$work/install.log"
prefix="$work/root/usr/local"

# A display of its own: Xvfb picks a free number and says which.
exec {display_fd}<> <(:)
Xvfb -displayfd "$display_fd" -screen 0 1280x800x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
read -r -t 20 display <&"$display_fd" || { echo "Xvfb did not start"; cat "$work/xvfb.log"; exit 1; }

mkdir -p "$work/home" "$work/tmp"
run_env=(env -i PATH="$PATH" HOME="$work/home" TMPDIR="$work/tmp" XDG_RUNTIME_DIR="$work/tmp"
         DISPLAY=":$display" FREI0R_PATH="$prefix/lib/frei0r-1" LANG=C.UTF-8)

# Waits up to 90 s for a line matching $1 in $2 while the editor runs.
wait_for() {
  for _ in $(seq 180); do
    grep -q -- "$1" "$2" && return 0
    kill -0 "$app_group" 2>/dev/null || break
    sleep 0.5
  done
  return 1
}

if [ "$app" = shotcut ]; then
  # Shotcut reads filter pages only from beside its own program: a copy of the program in a tree
  # of links to its data, with the page the install put in Shotcut's folder.
  bin=$(readlink -f "$(command -v shotcut)")
  data=$(dirname "$bin")/../share/shotcut
  page="$work/root$(cd "$data/qml/filters" && pwd -P)/vizorel"
  [ -f "$page/meta.qml" ] || { echo "the install put no page in Shotcut's folder"; exit 1; }
  mkdir -p "$work/shotcut/bin" "$work/shotcut/share/shotcut/qml/filters"
  cp "$bin" "$work/shotcut/bin/shotcut"
  for entry in "$data"/*; do
    [ "$(basename "$entry")" = qml ] || ln -s "$entry" "$work/shotcut/share/shotcut/"
  done
  for entry in "$data"/qml/*; do
    [ "$(basename "$entry")" = filters ] || ln -s "$entry" "$work/shotcut/share/shotcut/qml/"
  done
  for entry in "$data"/qml/filters/*; do
    [ "$(basename "$entry")" = vizorel ] || ln -s "$entry" "$work/shotcut/share/shotcut/qml/filters/"
  done
  cp -r "$page" "$work/shotcut/share/shotcut/qml/filters/vizorel"
  setsid "${run_env[@]}" "$work/shotcut/bin/shotcut" --noupgrade >"$work/app.log" 2>&1 &
  app_group=$!
  if wait_for 'added filter "Loupe (Vizorel)"' "$work/app.log"; then
    echo "Shotcut added the filter: $(grep -m1 'added filter "Loupe' "$work/app.log")"
    exit 0
  fi
  echo "Shotcut did not add the filter; its log ends:"
  tail -20 "$work/app.log"
  exit 1
fi

# Kdenlive: our description and the category list the install wrote, ahead of Kdenlive's own.
grep -q 'frei0r.vizorel' "$prefix/share/kdenlive/kdenliveeffectscategory.rc" ||
  { echo "the install wrote no category entry for the loupe"; exit 1; }
description="$prefix/share/kdenlive/effects/frei0r_vizorel.xml"
count=$(grep -c '<parameter ' "$description")
mkdir -p "$work/project"
cp "$source/tests/frei0r/projects/kdenlive.kdenlive" "$source/kvhost/assets/demo.png" "$work/project/"
cd "$work/project"
# A background job of this shell is no group leader, so setsid starts the session in place and
# $! names the group to end.
setsid "${run_env[@]}" XDG_DATA_DIRS="$prefix/share:/usr/local/share:/usr/share" \
  dbus-run-session kdenlive kdenlive.kdenlive >"$work/app.log" 2>&1 &
app_group=$!
line="XML parsing of  \"frei0r.vizorel\" . found $count parameters"
if wait_for "$line" "$work/app.log"; then
  grep -q 'plugin not available: "frei0r.vizorel"' "$work/app.log" &&
    { echo "Kdenlive has the description but not the filter"; exit 1; }
  echo "Kdenlive built the loupe from its effect list: $line"
  exit 0
fi
echo "Kdenlive did not build the loupe; its log says:"
grep -i 'vizorel' "$work/app.log" || tail -20 "$work/app.log"
exit 1
