// Intrusive circular doubly linked list.
//
// A node is embedded in the record it links; a head is a node of the same
// kind, and an empty list is a head that points at itself both ways. The
// list owns nothing: records are allocated and freed by their owners.
// Single-threaded; no locking.
#pragma once

#include <cassert>
#include <cstddef>

struct list_head {
    list_head *next;
    list_head *prev;
};

// Make `node` a list of one (or an empty list, for a head).
inline void list_init(list_head *node)
{
    node->next = node;
    node->prev = node;
}

// Insert `node` directly after `at`.
inline void list_add(list_head *node, list_head *at)
{
    node->next = at->next;
    node->prev = at;
    at->next->prev = node;
    at->next = node;
}

// Insert `node` directly before `head`, i.e. at the end of the list.
inline void list_add_tail(list_head *node, list_head *head)
{
    list_add(node, head->prev);
}

// Unlink `node` by joining its neighbours, and leave it a list of one: no
// pointer of it names its old neighbours, and deleting it again changes
// nothing. Stops the process when its neighbours do not link back to it
// (a broken list).
inline void list_del(list_head *node)
{
    assert(node->next->prev == node && node->prev->next == node);
    node->next->prev = node->prev;
    node->prev->next = node->next;
    list_init(node);
}

// 1 when the list behind `head` is empty, else 0.
inline int list_empty(const list_head *head)
{
    return head->next == head ? 1 : 0;
}

// The record that embeds `node` as its member `member`.
#define list_entry(node, type, member)                                                             \
    (reinterpret_cast<type *>(reinterpret_cast<char *>(node) - offsetof(type, member)))

// for (list_head *pos ...): `pos` names each node behind `head` in turn,
// from the first. The body may add nodes after `pos` (they are visited) but
// not unlink `pos`. `head` is evaluated on every step.
#define list_for_each(pos, head) for (list_head *pos = (head)->next; pos != (head); pos = pos->next)

// As list_for_each, and the body may unlink (and free) `pos`: `next_pos`
// holds its successor, which the body must leave linked.
#define list_for_each_safe(pos, next_pos, head)                                                    \
    for (list_head *pos = (head)->next, *next_pos = pos->next; pos != (head);                      \
         pos = next_pos, next_pos = pos->next)
