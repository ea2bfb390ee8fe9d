/* A module that leaves a line, its own path, in the file
   NIMBREL_TEST_LOAD_MARKER names whenever a process loads it: the code a
   user would plant for a program running as root to load. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

__attribute__((constructor)) static void mark_loaded(void) {
  const char* marker = getenv("NIMBREL_TEST_LOAD_MARKER");
  if (marker == NULL) return;
  Dl_info self;
  const char* name = "?";
  if (dladdr((void*)&mark_loaded, &self) != 0 && self.dli_fname != NULL) name = self.dli_fname;
  FILE* file = fopen(marker, "a");
  if (file == NULL) return;
  fprintf(file, "%s\n", name);
  fclose(file);
}
