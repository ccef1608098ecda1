#!/bin/sh
# Runs a command on a private PulseAudio server that holds the devices of the Windows audio tests,
# and ends the server by its pid afterwards. Wine's audio driver reaches the server through
# PULSE_SERVER. Listing the tests (--gtest_list_tests) needs no server.
#
#   render:  "Speakers" (the default), "CABLE Input (VB-Audio Virtual Cable)", "Demo feed"
#   capture: "Demo Microphone" (the default; what "Demo feed" plays),
#            "CABLE Output (VB-Audio Virtual Cable)" (what "CABLE Input" plays)
#
# Usage: with_pulse.sh <command> [arguments...]
set -u

for argument in "$@"; do
  case $argument in --gtest_list_tests) exec "$@" ;; esac
done

folder=$(mktemp -d "${TMPDIR:-/tmp}/nyra-pulse-XXXXXX") || exit 1
cat >"$folder/devices.pa" <<'PA'
load-module module-native-protocol-unix auth-anonymous=1
load-module module-null-sink sink_name=speakers sink_properties='device.description="Speakers"'
load-module module-null-sink sink_name=cable_input format=float32le rate=48000 channels=2 sink_properties='device.description="CABLE Input (VB-Audio Virtual Cable)"'
load-module module-remap-source source_name=cable_output master=cable_input.monitor source_properties='device.description="CABLE Output (VB-Audio Virtual Cable)"'
load-module module-null-sink sink_name=demo_feed format=float32le rate=48000 channels=1 channel_map=mono sink_properties='device.description="Demo feed"'
load-module module-remap-source source_name=demo_mic master=demo_feed.monitor source_properties='device.description="Demo Microphone"'
set-default-sink speakers
set-default-source demo_mic
PA

# The server keeps its state and cookie in the folder too, never in the user's home.
HOME=$folder XDG_RUNTIME_DIR=$folder XDG_CONFIG_HOME=$folder/config XDG_STATE_HOME=$folder/state \
  pulseaudio -n -F "$folder/devices.pa" --daemonize=no --exit-idle-time=-1 --use-pid-file=no \
  --disable-shm=yes >"$folder/server.log" 2>&1 &
server=$!

stop_server() {
  kill "$server" 2>/dev/null
  wait "$server" 2>/dev/null
  rm -rf "$folder"
}
trap 'stop_server; exit 1' INT TERM

# The socket appears once every device is loaded; a server that ended leaves no socket.
tries=0
while [ ! -S "$folder/pulse/native" ]; do
  if ! kill -0 "$server" 2>/dev/null || [ $tries -ge 200 ]; then
    echo "with_pulse.sh: the sound server did not start:" >&2
    cat "$folder/server.log" >&2
    stop_server
    exit 1
  fi
  tries=$((tries + 1))
  sleep 0.05
done

PULSE_SERVER=unix:$folder/pulse/native "$@"
status=$?
stop_server
exit $status
