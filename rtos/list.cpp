// The kernel's list operations. Callers hold the kernel's mask.
#include "list.h"

void vListInitialise(xList* pxList)
{
    xListItem* const end = &pxList->xListEnd;
    end->xItemValue = portMAX_DELAY;
    // An empty list is the end item linked to itself, so linking and unlinking need no NULL tests.
    end->pxNext = end;
    end->pxPrevious = end;
    end->pvOwner = NULL;
    end->pvContainer = NULL;
    pxList->pxIndex = end;
    pxList->uxNumberOfItems = 0;
}

// The value and the owner are left for the caller to set.
void vListInitialiseItem(xListItem* pxItem)
{
    pxItem->pxNext = NULL;
    pxItem->pxPrevious = NULL;
    pxItem->pvContainer = NULL;
}

namespace {

void link_before(xList* list, xListItem* position, xListItem* item)
{
    item->pxNext = position;
    item->pxPrevious = position->pxPrevious;
    position->pxPrevious->pxNext = item;
    position->pxPrevious = item;
    item->pvContainer = list;
    ++list->uxNumberOfItems;
}

}  // namespace

// With A, B, C in the list and pxIndex at B, a new D lands between A and B, so the walk goes on C,
// A, D, B.
void vListInsertEnd(xList* pxList, xListItem* pxNewListItem) { link_before(pxList, pxList->pxIndex, pxNewListItem); }

void vListInsert(xList* pxList, xListItem* pxNewListItem)
{
    const portTickType value = pxNewListItem->xItemValue;
    xListItem* position = pxList->xListEnd.pxNext;
    // The end item holds the largest value; an item of that value goes in just before it.
    if (value == portMAX_DELAY) {
        // The loop below would run past the end item for this value, since its test accepts
        // equality.
        position = &pxList->xListEnd;
    } else {
        while (position->xItemValue <= value)
            position = position->pxNext;
    }
    link_before(pxList, position, pxNewListItem);
}

void vListRemove(xListItem* pxItemToRemove)
{
    // The item must be in a list: its container is used without a test.
    xList* const list = pxItemToRemove->pvContainer;
    pxItemToRemove->pxNext->pxPrevious = pxItemToRemove->pxPrevious;
    pxItemToRemove->pxPrevious->pxNext = pxItemToRemove->pxNext;
    // Stepping back makes list_next_owner go on with the item that followed the removed one, so no
    // task loses its turn.
    if (list->pxIndex == pxItemToRemove)
        list->pxIndex = pxItemToRemove->pxPrevious;
    pxItemToRemove->pvContainer = NULL;
    --list->uxNumberOfItems;
}
