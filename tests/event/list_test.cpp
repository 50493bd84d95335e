// The intrusive list: the walks, and what a delete leaves behind.
#include "event/list.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

struct item {
    char name;
    list_head link;
};

// The names of the records behind `head`, first to last.
std::string names(list_head *head)
{
    std::string out;
    list_for_each(node, head) {
        out += list_entry(node, item, link)->name;
    }
    return out;
}

class ListTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        list_init(&head);
        for (item &it : items) {
            list_add_tail(&it.link, &head);
        }
    }

    list_head head;
    item items[4] = {{'a', {}}, {'b', {}}, {'c', {}}, {'d', {}}};
};

TEST_F(ListTest, TheSafeWalkMayUnlinkEachNodeItVisits)
{
    ASSERT_EQ(names(&head), "abcd");
    std::string visited;
    list_for_each_safe(node, next, &head) {
        item *it = list_entry(node, item, link);
        visited += it->name;
        if (it->name != 'c') {
            list_del(node);
        }
    }
    EXPECT_EQ(visited, "abcd");
    EXPECT_EQ(names(&head), "c");
    list_del(&items[2].link);
    EXPECT_EQ(list_empty(&head), 1);
}

TEST_F(ListTest, ADeletedNodeNamesNoNeighbourAndADeleteAgainChangesNothing)
{
    list_head *b = &items[1].link;
    list_del(b);
    EXPECT_EQ(b->next, b);
    EXPECT_EQ(b->prev, b);
    EXPECT_EQ(list_empty(b), 1);
    list_del(b);
    EXPECT_EQ(names(&head), "acd");
    // Linked again where it was.
    list_add(b, &items[0].link);
    EXPECT_EQ(names(&head), "abcd");
}

TEST_F(ListTest, ADeleteOnABrokenListStopsTheProcess)
{
    // c's predecessor no longer links to it: a node written over.
    items[1].link.next = &items[3].link;
    EXPECT_DEATH(list_del(&items[2].link), "event/list\\.h:[0-9]+: .*list_del.*: Assertion ");
}

} // namespace
