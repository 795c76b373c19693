#!/usr/bin/env bash
# One INDI test: starts indiserver on a free port (with our drivers over the simulated
# camera and wheels, or with INDI's reference simulators), runs the client's steps, stops
# the server. HOME is a fresh folder: drivers keep their configuration in ~/.indi.
#   run_indi_test.sh CASE BIN_DIR
set -euo pipefail
case_name=$1
bin=$2

work=$(mktemp -d)
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
export HOME=$work
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
fifo=$work/wheel-control
mkfifo "$fifo"

case $case_name in
  ours_*)
    drivers=("$bin/indi_kolvi_ccd" "$bin/indi_tevra_wheel")
    ccd="Kolvi CCD"; wheel="Tevra Wheel"
    # Slow moves where a test unplugs the wheel half-way; quick ones elsewhere.
    export TEVRA_SIM="slots=7, move_ms=300, slot_ms=100"
    [ "$case_name" = ours_unplug ] && export TEVRA_SIM="slots=7, move_ms=3000, slot_ms=300"
    [ "$case_name" = ours_color ] && export KOLVI_SIM="camera color=1 size=640x480"
    [ "$case_name" = ours_missed ] && export TEVRA_SIM="slots=7, move_ms=200, slot_ms=50, miss=-1"
    export TEVRASIM_CONTROL=$fifo TEVRASIM_CONTROL_PROGRAM=indi_tevra_wheel
    export LD_PRELOAD="$bin/libhidapi-tevrasim.so $bin/libtevrasim-control.so"
    ;;
  reference_*)
    drivers=(indi_simulator_ccd indi_simulator_wheel)
    ccd="CCD Simulator"; wheel="Filter Simulator"
    ;;
  *) echo "unknown case $case_name" >&2; exit 2 ;;
esac

# Its own local socket too: the default one is shared by every server on the machine.
indiserver -p "$port" -u "$work/indiserver" "${drivers[@]}" >"$work/server.log" 2>&1 &
server_pid=$!
unset LD_PRELOAD
# Ready when the server answers with the camera's properties.
for _ in $(seq 50); do
  indi_getprop -p "$port" -t 1 "$ccd.CONNECTION.CONNECT" >/dev/null 2>&1 && break
  sleep 0.1
done

step=${case_name#*_}
[ "$step" = unplug ] && step="unplug=$fifo"
status=0
"$bin/indi_check_client" --port "$port" --ccd "$ccd" --wheel "$wheel" "$step" || status=$?

# Driven by the command-line tools too: the camera answers indi_eval and indi_getprop.
if [ "$status" = 0 ] && [ "$step" = expose ]; then
  indi_eval -p "$port" -t 5 -w "\"$ccd.CONNECTION.CONNECT\"==1" || { echo "FAIL: indi_eval" >&2; status=1; }
  indi_setprop -p "$port" "$wheel.FILTER_SLOT.FILTER_SLOT_VALUE=2"
  indi_eval -p "$port" -t 10 -w "\"$wheel.FILTER_SLOT.FILTER_SLOT_VALUE\"==2" \
    || { echo "FAIL: wheel did not reach slot 2 by indi_setprop" >&2; status=1; }
fi

if ! kill -0 "$server_pid" 2>/dev/null || grep -q 'restart\|terminated\|XML error' "$work/server.log"; then
  echo "FAIL: a driver or the server went down:" >&2
  status=1
fi
if [ "$status" != 0 ]; then
  echo "--- server log" >&2
  tail -40 "$work/server.log" >&2
fi
exit "$status"
