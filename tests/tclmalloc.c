/* Sanitizer and memory-checker runs only: preloaded into tclsh so that Tcl's allocator hands
 * every block to malloc. Tcl keeps small blocks in pools of its own, where AddressSanitizer
 * and valgrind cannot see a use after free or a leak of a record allocated with Tcl_Alloc;
 * through malloc they can. */
#include <stdlib.h>

char *TclpAlloc(unsigned int size) { return malloc(size ? size : 1); }
void TclpFree(char *ptr) { free(ptr); }
char *TclpRealloc(char *ptr, unsigned int size) { return realloc(ptr, size ? size : 1); }
