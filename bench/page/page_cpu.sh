#!/usr/bin/env bash
# CPU of the real program serving a real page (screen sharing, sound reading) next to ffmpeg and
# parec doing the same work, on a private X server, session bus and sound server.
# Usage: bench/page/page_cpu.sh [build dir] [seconds per phase] [repetitions] [webkit|chromium]
#        [phases, e.g. capture,sound,timers] [more page_cpu.py options, e.g. --threads]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$source_dir/build/default}" && pwd)
exec "$source_dir/tests/support/run-with-servers" --netns --x11 --dbus --pulse -- \
  python3 "$here/page_cpu.py" "$build" --seconds "${2:-10}" --reps "${3:-3}" --engine "${4:-webkit}" \
  --phases "${5:-capture,sound,timers}" "${@:6}"
