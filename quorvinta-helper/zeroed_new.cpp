// Every `new` of this process hands out zeroed memory. Debian's wpesrc plugin leaves the
// "ready" flag of its context thread's object unset; on memory that held anything, the first
// page then skips the wait for that thread, its web view is made on this process's main loop
// beside the one on the context thread, and WebKit aborts. Zeroed blocks keep the wait.
#include <cstdlib>
#include <new>

void* operator new(std::size_t size) {
  if (void* block = std::calloc(1, size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return std::calloc(1, size == 0 ? 1 : size); }

void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
