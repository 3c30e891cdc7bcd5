// A counting hook on the global allocator: how often a chosen thread allocates and frees.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

// Every operator new and delete of the program goes through here. A thread that sets countHere
// has each of its allocations counted in allocationsCounted() and each of its frees in
// freesCounted(); all others pass straight through. Include
// in one source file of a program only.
namespace counting {

inline thread_local bool countHere = false;
inline std::atomic<long> counted {0};

inline std::atomic<long> freed {0};

inline long allocationsCounted() { return counted.load(std::memory_order_relaxed); }
inline long freesCounted() { return freed.load(std::memory_order_relaxed); }

inline void release(void* p) noexcept
{
    if (p && countHere)
        freed.fetch_add(1, std::memory_order_relaxed);
    std::free(p);
}

inline void* allocate(std::size_t size, std::size_t alignment = 0)
{
    if (countHere)
        counted.fetch_add(1, std::memory_order_relaxed);
    if (size == 0)
        size = 1;
    void* p = nullptr;
    if (alignment > alignof(std::max_align_t)) {
        if (posix_memalign(&p, alignment, size) != 0)
            p = nullptr;
    } else {
        p = std::malloc(size);
    }
    if (!p)
        throw std::bad_alloc();
    return p;
}

}  // namespace counting

void* operator new(std::size_t size) { return counting::allocate(size); }
void* operator new[](std::size_t size) { return counting::allocate(size); }
void* operator new(std::size_t size, std::align_val_t a) { return counting::allocate(size, std::size_t(a)); }
void* operator new[](std::size_t size, std::align_val_t a) { return counting::allocate(size, std::size_t(a)); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    try {
        return counting::allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    try {
        return counting::allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept { counting::release(p); }
void operator delete[](void* p) noexcept { counting::release(p); }
void operator delete(void* p, std::size_t) noexcept { counting::release(p); }
void operator delete[](void* p, std::size_t) noexcept { counting::release(p); }
void operator delete(void* p, std::align_val_t) noexcept { counting::release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { counting::release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { counting::release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { counting::release(p); }
