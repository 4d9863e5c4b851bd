// The kernel's heap: a static array carved into blocks, each behind a small header.
//
// Free blocks sit in one list sorted by size, so the first block that fits is the best
// fit. A block larger than the request by more than a minimal block is split and its
// rest goes back to the list. Freed blocks return whole to the list; neighbours are not
// merged, which suits a system that allocates once at start-up and never frees.
#include "FreeRTOS.h"
#include "portable.h"
#include "task.h"

namespace {

struct BlockHeader {
    BlockHeader* next_free;
    size_t size;  // of the whole block, header included
};

constexpr size_t kAlignMask = portBYTE_ALIGNMENT - 1;
constexpr size_t align_up(size_t n) { return (n + kAlignMask) & ~kAlignMask; }

constexpr size_t kHeaderSize = align_up(sizeof(BlockHeader));
constexpr size_t kMinimalBlock = 2 * kHeaderSize;
constexpr size_t kUsableHeap = configTOTAL_HEAP_SIZE & ~kAlignMask;

alignas(portBYTE_ALIGNMENT) unsigned char g_heap[configTOTAL_HEAP_SIZE];

// Sentinels of the free list: start (size 0) and end (larger than any block).
BlockHeader g_start;
BlockHeader g_end;
size_t g_free_bytes = kUsableHeap;
bool g_initialised = false;

void insert_free(BlockHeader* block)
{
    BlockHeader* before = &g_start;
    while (before->next_free->size < block->size)
        before = before->next_free;
    block->next_free = before->next_free;
    before->next_free = block;
}

void init_heap()
{
    BlockHeader* const whole = reinterpret_cast<BlockHeader*>(g_heap);
    whole->size = kUsableHeap;
    whole->next_free = &g_end;
    g_start.size = 0;
    g_start.next_free = whole;
    g_end.size = SIZE_MAX;
    g_end.next_free = NULL;
    g_initialised = true;
}

}  // namespace

extern "C" {

void* pvPortMalloc(size_t xWantedSize)
{
    void* result = NULL;
    if (xWantedSize > 0 && xWantedSize <= kUsableHeap) {
        const size_t wanted = align_up(xWantedSize) + kHeaderSize;
        portENTER_CRITICAL();
        if (!g_initialised)
            init_heap();
        if (wanted <= kUsableHeap) {
            BlockHeader* before = &g_start;
            BlockHeader* block = g_start.next_free;
            while (block->size < wanted) {
                before = block;
                block = block->next_free;
            }
            if (block != &g_end) {
                before->next_free = block->next_free;
                if (block->size - wanted > kMinimalBlock) {
                    BlockHeader* const rest =
                        reinterpret_cast<BlockHeader*>(reinterpret_cast<unsigned char*>(block) + wanted);
                    rest->size = block->size - wanted;
                    block->size = wanted;
                    insert_free(rest);
                }
                g_free_bytes -= block->size;
                result = reinterpret_cast<unsigned char*>(block) + kHeaderSize;
            }
        }
        portEXIT_CRITICAL();
    }
#if configUSE_MALLOC_FAILED_HOOK == 1
    if (result == NULL)
        vApplicationMallocFailedHook();
#endif
    return result;
}

void vPortFree(void* pv)
{
    if (pv == NULL)
        return;
    BlockHeader* const block = reinterpret_cast<BlockHeader*>(static_cast<unsigned char*>(pv) - kHeaderSize);
    portENTER_CRITICAL();
    g_free_bytes += block->size;
    insert_free(block);
    portEXIT_CRITICAL();
}

size_t xPortGetFreeHeapSize(void) { return g_free_bytes; }

}  // extern "C"
