#!/usr/bin/env bash
# Measures a capture session's CPU per frame on a private 1920x1080 Xvfb next to ffmpeg doing the
# same JPEG work (taking turns, medians of the repetitions), the resize's fidelity, and a still
# window's frames and CPU while the pointer moves elsewhere.
# Usage: bench/capture/session_cpu.sh [build dir] [seconds] [repetitions]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
build=${1:-$source_dir/build/default}
exec "$source_dir/tests/support/run-with-servers" --x11 -- \
  "$build/bench/capture/capture_session_bench" "${2:-5}" "${3:-3}"
