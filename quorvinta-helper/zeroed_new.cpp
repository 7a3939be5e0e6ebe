/*
 * Replaces the program's global operator new and delete. Each new passes its return address to
 * allocate, which compares it with a stored code range to choose between calloc and malloc.
 * zero_allocations_of fills that range by walking the loaded objects; until then it is empty and
 * blocks are plain. Both kinds go back through free, so the deletes need not tell them apart.
 */
#include "zeroed_new.hpp"

#include <link.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

// The plugin's code, [begin, end); empty until it is known.
std::atomic<std::uintptr_t> code_begin{0};
std::atomic<std::uintptr_t> code_end{0};

bool from_plugin(void* caller) {
  const auto address = reinterpret_cast<std::uintptr_t>(caller);
  return address >= code_begin.load(std::memory_order_acquire) && address < code_end.load(std::memory_order_acquire);
}

void* allocate(std::size_t size, void* caller) {
  // malloc(0) may return null, which the throwing operator new would take for exhausted memory.
  if (size == 0) size = 1;
  return from_plugin(caller) ? std::calloc(1, size) : std::malloc(size);
}

struct Search {
  dev_t device;
  ino_t inode;
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;
};

int find_code(dl_phdr_info* info, std::size_t, void* data) {
  auto* search = static_cast<Search*>(data);
  // By file, not by name: the library may have been loaded first under another path.
  struct stat file {};
  if (info->dlpi_name == nullptr || info->dlpi_name[0] == '\0' || stat(info->dlpi_name, &file) != 0 ||
      file.st_dev != search->device || file.st_ino != search->inode) {
    // Zero lets dl_iterate_phdr go on to the next object; the 1 below ends the walk.
    return 0;
  }
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD || (segment.p_flags & PF_X) == 0) continue;
    // Segment addresses are relative to the load address: 0x7f0000000000 + 0x1000 with size 0x500
    // gives [0x7f0000001000, 0x7f0000001500).
    const std::uintptr_t begin = info->dlpi_addr + segment.p_vaddr;
    const std::uintptr_t end = begin + segment.p_memsz;
    if (search->begin == 0 || begin < search->begin) search->begin = begin;
    if (end > search->end) search->end = end;
  }
  return 1;
}

}  // namespace

namespace quorvinta_helper {

bool zero_allocations_of(const std::string& path) {
  struct stat file {};
  if (stat(path.c_str(), &file) != 0) return false;
  Search search{file.st_dev, file.st_ino};
  dl_iterate_phdr(find_code, &search);
  if (search.end <= search.begin) return false;
  code_end.store(search.end, std::memory_order_release);
  code_begin.store(search.begin, std::memory_order_release);
  return true;
}

}  // namespace quorvinta_helper

void* operator new(std::size_t size) {
  // Read here, since inside allocate the return address could be this operator's own code.
  if (void* block = allocate(size, __builtin_return_address(0))) return block;
  throw std::bad_alloc();
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return allocate(size, __builtin_return_address(0));
}

void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
