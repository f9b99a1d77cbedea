/* Started by the tests of program start: before doing anything else it notes which descriptors
 * it inherited (fcntl opens none itself), then writes them and its argv to the file that
 * QL_PROBE_OUT names, one item a line: "fd <n>" lines, then "arg <text>" lines. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
  int open_fds[1024];
  int count = 0;
  for (int fd = 0; fd < 1024; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) open_fds[count++] = fd;
  }
  const char* out_path = getenv("QL_PROBE_OUT");
  if (out_path == NULL) return 2;
  FILE* out = fopen(out_path, "w");
  if (out == NULL) return 3;
  for (int i = 0; i < count; ++i) fprintf(out, "fd %d\n", open_fds[i]);
  for (int i = 0; i < argc; ++i) fprintf(out, "arg %s\n", argv[i]);
  return fclose(out) == 0 ? 0 : 4;
}
