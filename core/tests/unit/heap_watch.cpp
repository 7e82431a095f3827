#include "core/tests/unit/heap_watch.hpp"

#include <malloc.h>
#include <valgrind/valgrind.h>

#include <algorithm>
#include <cstdlib>
#include <new>

namespace heap_watch {
namespace {

thread_local std::span<const std::uint8_t> watched;
thread_local int freed_holding_bytes = 0;

// Out of line, so that the compiler does not pair this free with an inlined
// operator new at a call site and warn about a mismatch.
[[gnu::noinline]] void release(void* p, std::size_t size) noexcept {
  if (p != nullptr && !watched.empty()) {
    const auto* bytes = static_cast<const std::uint8_t*>(p);
    if (std::search(bytes, bytes + size, watched.begin(), watched.end()) != bytes + size) {
      ++freed_holding_bytes;
    }
  }
  std::free(p);
}

}  // namespace

Watch::Watch(std::span<const std::uint8_t> bytes) noexcept {
  watched = bytes;
  freed_holding_bytes = 0;
}

Watch::~Watch() { watched = {}; }

int Watch::blocks_freed_holding_bytes() const noexcept { return freed_holding_bytes; }

bool under_valgrind() noexcept { return RUNNING_ON_VALGRIND != 0; }

}  // namespace heap_watch

// Every form is replaced, so that each allocation and its release meet in
// malloc and free.
void* operator new(std::size_t size) {
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* p) noexcept {
  heap_watch::release(p, p == nullptr ? 0 : malloc_usable_size(p));
}
void operator delete(void* p, std::size_t size) noexcept { heap_watch::release(p, size); }
void operator delete[](void* p) noexcept { ::operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { ::operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { ::operator delete(p); }
