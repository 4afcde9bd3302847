#!/usr/bin/env bash
# The drive sounds of the Windows program heard under Wine: a PulseAudio server of this run's own
# (a null sink, a private socket and folders) is what Wine's audio driver plays to; the sink's
# monitor is recorded while sound_player.exe plays its timeline through the window's sound output
# (waveOut), and the recording is cut into the sounds that were heard: each as long and as loud
# as one sound, in the order of the timeline, none where a request was to be dropped, and the
# last one, whose output was destroyed while it played, cut short or never started.
# Usage: sound.sh SOUND_PLAYER_EXE RESOURCES_DIR (WINEPREFIX and WINEDEBUG come from the caller)
set -uo pipefail

player=$1
resources=$2
wine=$(command -v wine64 || command -v wine || echo /usr/lib/wine/wine64)
for tool in pulseaudio pactl parec python3; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed" >&2; exit 1; }
done

work=$(mktemp -d)
server=
recorder=
cleanup() {
  [ -z "$recorder" ] || kill "$recorder" 2>/dev/null
  [ -z "$server" ] || kill "$server" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# Server and clients (Wine, pactl, parec) meet on the private socket only; nothing touches a
# sound setup of the machine's.
mkdir -p "$work/runtime" "$work/home"
chmod 700 "$work/runtime"
echo "autospawn = no" >"$work/client.conf"
export HOME=$work/home XDG_RUNTIME_DIR=$work/runtime XDG_CONFIG_HOME=$work/config
export PULSE_RUNTIME_PATH=$work/runtime PULSE_STATE_PATH=$work/state
export PULSE_CLIENTCONFIG=$work/client.conf PULSE_SERVER=unix:$work/native
unset PULSE_SINK PULSE_SOURCE
as_user=()
[ "$(id -u)" -ne 0 ] || as_user=(--system=no)
pulseaudio -n "${as_user[@]}" --daemonize=no --exit-idle-time=-1 --use-pid-file=no \
  --disable-shm=yes --realtime=no --high-priority=no --log-target=stderr \
  "--load=module-null-sink sink_name=pelmo_null rate=48000 channels=1 norewinds=1" \
  "--load=module-native-protocol-unix auth-anonymous=1 socket=$work/native" \
  </dev/null >/dev/null 2>"$work/pulseaudio.log" &
server=$!
for _ in $(seq 100); do
  [ -S "$work/native" ] && pactl info >/dev/null 2>&1 && break
  sleep 0.05
done
pactl info >/dev/null 2>&1 || { echo "FAIL: pulseaudio did not come up: $(tail -3 "$work/pulseaudio.log")" >&2; exit 1; }
pactl set-default-sink pelmo_null

parec -d pelmo_null.monitor --raw --format=s16le --rate=48000 --channels=1 --latency-msec=10 \
  >"$work/heard.raw" 2>"$work/parec.log" &
recorder=$!
for _ in $(seq 100); do
  [ "$(stat -c %s "$work/heard.raw" 2>/dev/null || echo 0)" -ge 9600 ] && break
  sleep 0.05
done

timeout 120 "$wine" "$player" </dev/null >/dev/null 2>"$work/player.err"
code=$?
sleep 0.7
kill -INT "$recorder"
wait "$recorder" 2>/dev/null
recorder=
[ "$code" = 0 ] || { echo "FAIL: sound_player exited $code: $(grep -v ALSA "$work/player.err" | tail -3)" >&2; exit 1; }

python3 - "$work/heard.raw" "$resources/s_19200bps.wav" "$resources/s_turbo.wav" <<'PY'
import struct, sys

RATE = 48000
raw = open(sys.argv[1], "rb").read()
samples = struct.unpack(f"<{len(raw) // 2}h", raw[:len(raw) // 2 * 2])
if len(samples) < RATE * 4:
    sys.exit(f"FAIL: only {len(samples)} samples recorded")


def pcm(path):
    data = open(path, "rb").read()
    at = data.index(b"data") + 8
    return struct.unpack(f"<{(len(data) - at) // 2}h", data[at:at + (len(data) - at) // 2 * 2])


def energy(values):
    return sum(float(v) * v for v in values)


sounds = {}
for name, path in (("normal", sys.argv[2]), ("turbo", sys.argv[3])):
    wave = pcm(path)
    sounds[name] = (len(wave) / RATE, energy(wave))

# Loud samples no more than 20 ms apart belong to one sound.
bursts = []
last = None
for i, s in enumerate(samples):
    if abs(s) <= 300:
        continue
    if last is None or i - last > RATE // 50:
        bursts.append([i, i])
    bursts[-1][1] = i
    last = i
heard = [((end - start + 1) / RATE, energy(samples[start:end + 1]), start / RATE)
         for start, end in bursts]


def describe():
    return ", ".join(f"{length * 1000:.0f} ms at {at:.2f} s" for length, _, at in heard)


# The timeline: normal; turbo; normal once of two; normal once of two; turbo then normal;
# nothing; the last one cut short or not heard.
expected = ["normal", "turbo", "normal", "normal", "turbo", "normal"]
if len(heard) not in (len(expected), len(expected) + 1):
    sys.exit(f"FAIL: {len(heard)} sounds heard, not {len(expected)} and one cut short: {describe()}")
for (length, loudness, at), name in zip(heard, expected):
    want_length, want_energy = sounds[name]
    if not 0.8 * want_length < length < 1.25 * want_length:
        sys.exit(f"FAIL: the {name} sound at {at:.2f} s lasts {length * 1000:.0f} ms, "
                 f"not {want_length * 1000:.0f}: {describe()}")
    if not 0.7 * want_energy < loudness < 1.4 * want_energy:
        sys.exit(f"FAIL: the {name} sound at {at:.2f} s is {loudness / want_energy:.2f} times "
                 f"as loud as one: {describe()}")
# The turbo and the normal sound 300 ms apart, the rest half a second apart at least.
starts = [at for _, _, at in heard]
if not 0.2 < starts[5] - starts[4] < 0.45:
    sys.exit(f"FAIL: the turbo and the normal sound are not 300 ms apart: {describe()}")
if len(heard) > len(expected) and heard[-1][0] >= 0.8 * sounds["normal"][0]:
    sys.exit(f"FAIL: the sound played on after its output was destroyed: {describe()}")
print(f"wine sound: {len(heard)} sounds heard as they should be ({describe()})")
PY
