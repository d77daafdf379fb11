/* fault_touch PATH: creates the file PATH and exits 0. The smallest program a command order can
   start, built without sanitizers, so that load tests measure the agent rather than the child. */
#include <stdio.h>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  FILE* file = fopen(argv[1], "wb");
  if (file == NULL) return 1;
  fclose(file);
  return 0;
}
