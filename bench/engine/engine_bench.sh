#!/usr/bin/env bash
# WebKitGTK and Chromium side by side: start-up, memory, idle CPU while hidden, a call's frame
# rate. Usage: bench/engine/engine_bench.sh [build dir]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
exec "$source_dir/tests/support/run-with-servers" --netns --wm --dbus --pulse -- \
  python3 "$here/engine_bench.py" "${1:-$source_dir/build/default}"
