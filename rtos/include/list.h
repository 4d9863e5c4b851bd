// The kernel's lists: circular, doubly linked, closed by an end item that holds the
// largest item value, so a sorted insert needs no end test.
//
// A task sits in at most one state list (its ready list or a delayed list) through its
// state item, and in at most one event list (a mutex's waiters) through its event item.
// pxIndex walks a ready list round-robin: list_next_owner() moves it to the next item,
// stepping over the end item.
#pragma once

#include "FreeRTOS.h"

struct xLIST;

typedef struct xLIST_ITEM {
    portTickType xItemValue;  // sort key: wake time, or inverted priority in an event list
    struct xLIST_ITEM* pxNext;
    struct xLIST_ITEM* pxPrevious;
    void* pvOwner;              // the task that owns the item; NULL for the end item
    struct xLIST* pvContainer;  // the list that holds the item; NULL when in none
} xListItem;

typedef struct xLIST {
    unsigned portBASE_TYPE uxNumberOfItems;
    xListItem* pxIndex;
    xListItem xListEnd;
} xList;

void vListInitialise(xList* pxList);
void vListInitialiseItem(xListItem* pxItem);
// Puts the item last in round-robin order: just before pxIndex.
void vListInsertEnd(xList* pxList, xListItem* pxNewListItem);
// Puts the item after every item of a smaller or equal value (FIFO among equals).
void vListInsert(xList* pxList, xListItem* pxNewListItem);
// Takes the item out of its list; pxIndex steps back if it pointed at the item.
void vListRemove(xListItem* pxItemToRemove);

inline bool list_is_empty(const xList* list) { return list->uxNumberOfItems == 0; }
inline unsigned portBASE_TYPE list_length(const xList* list) { return list->uxNumberOfItems; }
inline bool list_contains(const xList* list, const xListItem* item) { return item->pvContainer == list; }

// The first item of a list that is not empty.
inline xListItem* list_head(xList* list) { return list->xListEnd.pxNext; }

// Moves pxIndex to the next item, over the end item, and returns its owner; only for a
// list that is not empty.
inline void* list_next_owner(xList* list)
{
    xListItem* next = list->pxIndex->pxNext;
    if (next == &list->xListEnd)
        next = next->pxNext;
    list->pxIndex = next;
    return next->pvOwner;
}
