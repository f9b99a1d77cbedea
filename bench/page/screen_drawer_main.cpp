// page_screen_drawer WIDTH HEIGHT: keeps the screen changing until killed (see page_cpu.py).
#include <cstdlib>

#include "screen_drawer.h"

int main(int argc, char** argv) {
  const int width = argc > 1 ? std::atoi(argv[1]) : 1920;
  const int height = argc > 2 ? std::atoi(argv[2]) : 1080;
  ql::bench::run_screen_drawer(width, height);
}
