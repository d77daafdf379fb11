/* chaos_mark PATH: appends one line to the file PATH and exits 0, so that a file with two lines
   shows a command order that ran twice. The program the chaos run's command orders start; built
   without sanitizers, so that the run measures the agent rather than its children. */
#include <stdio.h>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  FILE* file = fopen(argv[1], "ab");
  if (file == NULL) return 1;
  fputs("ran\n", file);
  fclose(file);
  return 0;
}
