// A screen that changes all the time, for the capture benchmarks: a full-screen window of dense
// text (like a scrolling terminal) redrawn about every 10 ms, each picture a new one.
#pragma once

namespace ql::bench {

// Draws on the X server named by $DISPLAY until the process is killed. Each picture is drawn
// off screen and copied in one request, so a grab never catches half a picture.
[[noreturn]] void run_screen_drawer(int width, int height);

}  // namespace ql::bench
