#pragma once

namespace Calls {

// Makes glibc merge each small block as it is freed rather than at the next large allocation.
// A result of millions of states freed between two calls otherwise waits in glibc's fast bins,
// and the next call's first large allocation or free merges them all in one step of half a second
// or more, where no poll can answer a Ctrl-C. The setting is the whole process's; a host that
// started with its own (GLIBC_TUNABLES' glibc.malloc.mxfast) keeps it. Does nothing on other C
// libraries.
void merge_small_frees_at_once();

}  // namespace Calls
