/* Sanitizer and memory-checker runs only: preloaded into tclsh so that Tcl's allocator hands
 * every block to malloc. Tcl keeps small blocks in pools of its own, where AddressSanitizer
 * and valgrind cannot see a use after free or a leak of a record allocated with Tcl_Alloc;
 * through malloc they can. */
#include <stdlib.h>
#include <tcl.h>

/* The size type of Tcl's own allocator entry points: unsigned int in Tcl 8.6, size_t in 9. */
#if TCL_MAJOR_VERSION >= 9
typedef size_t AllocSize;
typedef void Block;
#else
typedef unsigned int AllocSize;
typedef char Block;
#endif

Block *TclpAlloc(AllocSize size) { return malloc(size ? size : 1); }
void TclpFree(Block *ptr) { free(ptr); }
Block *TclpRealloc(Block *ptr, AllocSize size) { return realloc(ptr, size ? size : 1); }
