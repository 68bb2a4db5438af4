// Memory segments: heap blocks numbered by 16-bit selectors.
//
// A segment keeps its address for its whole life, resizes included, just as
// a selector:offset far address stays valid on the emulated system: callers
// keep host pointers into their segments. Every segment therefore maps the
// largest size a segment can have; the host backs only the pages that are
// touched, so a small block costs a page, not 64 KiB. Only the current size
// is in use; in sanitizer builds the rest is poisoned, so that a write past
// the current size is caught as it would be by the segment limit.
//
// The walk takes and frees a small segment for every directory it meets.
// A mapping made and unmapped each time costs the host two calls and a page
// fault, more than the rest of a directory's bookkeeping; so a few freed
// mappings that never held more than a page are kept for the next segments,
// cleared as far as they were used.
#include <cstring>
#include <string>

#include <sys/mman.h>

#include "sys/host/host.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define SEGMENT_POISON(addr, size) __asan_poison_memory_region((addr), (size))
#define SEGMENT_UNPOISON(addr, size) __asan_unpoison_memory_region((addr), (size))
#else
#define SEGMENT_POISON(addr, size) ((void)(addr), (void)(size))
#define SEGMENT_UNPOISON(addr, size) ((void)(addr), (void)(size))
#endif

// The most a segment can hold: a size of 0 asks for this much.
static constexpr uint32_t SEGMENT_MAX = 65536;
static constexpr uint32_t SELECTOR_COUNT = 65536;

struct Segment {
    uint8_t* base;  // SEGMENT_MAX bytes mapped; nullptr while the selector is free
    uint32_t size;  // bytes in use, 1..SEGMENT_MAX
    uint32_t used;  // the most bytes it has held: nothing beyond was ever written
};

static Segment segments[SELECTOR_COUNT];  // index = selector; entry 0 never used
static uint32_t next_selector = 1;        // where the search for a free selector starts

// Freed mappings kept for reuse: each held at most KEPT_MAX_USED bytes, so
// the few kept cost at most a page each.
static constexpr uint32_t KEPT_MAX_USED = 4096;
static constexpr int KEPT_MAPPINGS = 16;
struct KeptMapping {
    uint8_t* base;  // SEGMENT_MAX bytes mapped
    uint32_t used;  // bytes of it that may be other than zero
};
static KeptMapping kept[KEPT_MAPPINGS];
static int kept_count;

// A mapping for a new segment: a kept one cleared, else a new one (zero
// already). nullptr when the host has no memory.
static uint8_t* take_mapping() {
    if (kept_count > 0) {
        KeptMapping k = kept[--kept_count];
        SEGMENT_UNPOISON(k.base, k.used);
        memset(k.base, 0, k.used);
        return k.base;
    }
    void* mapped = mmap(nullptr, SEGMENT_MAX, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return mapped == MAP_FAILED ? nullptr : static_cast<uint8_t*>(mapped);
}

// Gives back the mapping of a freed segment that held used bytes at most.
static void give_back_mapping(uint8_t* base, uint32_t used) {
    if (used <= KEPT_MAX_USED && kept_count < KEPT_MAPPINGS) {
        SEGMENT_POISON(base, SEGMENT_MAX);
        kept[kept_count++] = KeptMapping{base, used};
        return;
    }
    SEGMENT_UNPOISON(base, SEGMENT_MAX);
    munmap(base, SEGMENT_MAX);
}

// Bytes a requested size stands for: 0 means the full 64 KiB.
static uint32_t segment_bytes(uint16_t size) {
    return size == 0 ? SEGMENT_MAX : size;
}

// The segment behind selector, or nullptr for 0 and selectors not handed out.
static Segment* find_segment(uint16_t selector) {
    if (selector == 0 || segments[selector].base == nullptr) return nullptr;
    return &segments[selector];
}

// A free selector, never 0, taken round-robin so that a freed selector is
// not handed out again at once (a stale selector then finds nothing rather
// than someone else's block). 0 when all are taken.
static uint16_t take_selector() {
    for (uint32_t tries = 0; tries < SELECTOR_COUNT - 1; tries++) {
        uint32_t candidate = next_selector;
        next_selector = next_selector + 1 < SELECTOR_COUNT ? next_selector + 1 : 1;
        if (segments[candidate].base == nullptr) return uint16_t(candidate);
    }
    return 0;
}

// Allocates a zero-filled segment of size bytes (0: 64 KiB). flags (shared,
// discardable) change nothing on this host. Returns its selector, 0 when it
// fails (8: no memory).
uint16_t sys_alloc_segment(uint16_t size, uint16_t flags) {
    CallFrame call("alloc_segment");
    std::string args = std::to_string(size) + " " + std::to_string(flags);
    if (uint16_t code = call.fault("")) {
        call.end(code, args);
        return 0;
    }
    uint16_t selector = take_selector();
    if (selector == 0) {
        call.end(ERROR_NOT_ENOUGH_MEMORY, args);
        return 0;
    }
    uint8_t* base = take_mapping();
    if (!base) {
        call.end(ERROR_NOT_ENOUGH_MEMORY, args);
        return 0;
    }
    uint32_t bytes = segment_bytes(size);
    SEGMENT_UNPOISON(base, bytes);
    SEGMENT_POISON(base + bytes, SEGMENT_MAX - bytes);
    segments[selector] = Segment{base, bytes, bytes};
    call.end(NO_ERROR, args + " " + std::to_string(selector));
    return selector;
}

// Changes the size of a segment, keeping its contents up to the smaller of
// the two sizes and its address. Bytes that grow into use read zero.
void sys_realloc_segment(uint16_t size, uint16_t selector) {
    CallFrame call("realloc_segment");
    std::string args = std::to_string(size) + " " + std::to_string(selector);
    if (uint16_t code = call.fault("")) {
        call.end(code, args);
        return;
    }
    Segment* seg = find_segment(selector);
    if (seg == nullptr) {
        call.end(ERROR_ACCESS_DENIED, args);
        return;
    }
    uint32_t bytes = segment_bytes(size);
    if (bytes > seg->size) {
        SEGMENT_UNPOISON(seg->base + seg->size, bytes - seg->size);
        memset(seg->base + seg->size, 0, bytes - seg->size);
    } else {
        SEGMENT_POISON(seg->base + bytes, seg->size - bytes);
    }
    seg->size = bytes;
    if (bytes > seg->used) seg->used = bytes;
    call.end(NO_ERROR, args);
}

// Frees a segment. Selector 0 is nothing to free and succeeds; a selector
// not handed out fails with 5.
void sys_free_segment(uint16_t selector) {
    CallFrame call("free_segment");
    std::string args = std::to_string(selector);
    if (uint16_t code = call.fault("")) {
        call.end(code, args);
        return;
    }
    if (selector == 0) {
        call.end(NO_ERROR, args);
        return;
    }
    Segment* seg = find_segment(selector);
    if (seg == nullptr) {
        call.end(ERROR_ACCESS_DENIED, args);
        return;
    }
    give_back_mapping(seg->base, seg->used);
    *seg = Segment{};
    call.end(NO_ERROR, args);
}

// Host address of offset 0 of a segment, nullptr for a selector not handed
// out. Not a call of its own: no trace, no fault.
uint8_t* sys_segment_address(uint16_t selector) {
    Segment* seg = find_segment(selector);
    return seg ? seg->base : nullptr;
}
