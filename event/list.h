// Intrusive circular doubly linked list.
//
// A node is embedded in the record it links; a head is a node of the same
// kind, and an empty list is a head that points at itself both ways. The
// list owns nothing: records are allocated and freed by their owners.
// Single-threaded; no locking.
#pragma once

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

// Unlink `node` by joining its neighbours. The node's own pointers are left
// as they were (still naming the old neighbours): re-initialise it with
// list_init before linking it again or asking whether it is alone.
inline void list_del(list_head *node)
{
    node->next->prev = node->prev;
    node->prev->next = node->next;
}

// 1 when the list behind `head` is empty, else 0.
inline int list_empty(const list_head *head)
{
    return head->next == head ? 1 : 0;
}

// The record that embeds `node` as its member `member`.
#define list_entry(node, type, member)                                                             \
    (reinterpret_cast<type *>(reinterpret_cast<char *>(node) - offsetof(type, member)))
