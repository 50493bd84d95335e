// Invariants of a timer list, checked by the event loop tests after each
// operation: links consistent both ways, expiries ascending, no expiry pass
// left open. Returns the number of timers.
#pragma once

#include "event/timerlist.h"

#include <gtest/gtest.h>

#include <cstddef>

inline std::size_t timerlist_check(const timerlist *list)
{
    EXPECT_EQ(list->expire_cursor, nullptr) << "expiry pass left open";
    std::size_t count = 0;
    const list_head *head = &list->head;
    const list_head *node = head->next;
    const timerlist_timer *previous = nullptr;
    while (node != head) {
        EXPECT_EQ(node->next->prev, node) << "broken next/prev pair after timer " << count;
        EXPECT_EQ(node->prev->next, node) << "broken prev/next pair at timer " << count;
        const auto *timer = list_entry(const_cast<list_head *>(node), timerlist_timer, link);
        if (previous != nullptr) {
            EXPECT_LE(previous->expiry_ns, timer->expiry_ns) << "unsorted at timer " << count;
        }
        EXPECT_NE(timer->handle_ref, nullptr);
        if (timer->handle_ref != nullptr) {
            EXPECT_EQ(*timer->handle_ref, static_cast<const void *>(timer))
                << "owner's variable does not name timer " << count;
        }
        previous = timer;
        node = node->next;
        if (++count > 1000000) {
            ADD_FAILURE() << "list does not close";
            break;
        }
    }
    std::size_t backwards = 0;
    for (node = head->prev; node != head && backwards <= count; node = node->prev) {
        backwards++;
    }
    EXPECT_EQ(backwards, count) << "walking back gives another length";
    return count;
}
