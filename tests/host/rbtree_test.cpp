// The red-black tree against std::set under random insertions and erasures,
// checking the tree's invariants after every step.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "module/kernel_services.h"

namespace {

struct item {
    ks_rb_node node;
    int key;
};

item* item_of(ks_rb_node* n) { return reinterpret_cast<item*>(reinterpret_cast<char*>(n) - offsetof(item, node)); }

ks_rb_node* parent_of(const ks_rb_node* n) { return reinterpret_cast<ks_rb_node*>(n->rb_parent_color & ~3UL); }
bool is_black(const ks_rb_node* n) { return !n || (n->rb_parent_color & 1); }

// Returns the black height of the subtree, checking parent links, ordering
// and that no red node has a red child.
int check_subtree(const ks_rb_node* n, const ks_rb_node* parent, const int* lo, const int* hi)
{
    if (!n)
        return 1;
    EXPECT_EQ(parent_of(n), parent);
    EXPECT_EQ(n->rb_parent_color & 2, 0UL) << "stray bit in rb_parent_color";
    int key = item_of(const_cast<ks_rb_node*>(n))->key;
    if (lo)
        EXPECT_LT(*lo, key);
    if (hi)
        EXPECT_LT(key, *hi);
    if (!is_black(n)) {
        EXPECT_TRUE(is_black(n->rb_left)) << "red node " << key << " with a red left child";
        EXPECT_TRUE(is_black(n->rb_right)) << "red node " << key << " with a red right child";
    }
    int left = check_subtree(n->rb_left, n, lo, &key);
    int right = check_subtree(n->rb_right, n, &key, hi);
    EXPECT_EQ(left, right) << "black heights differ below " << key;
    return left + (is_black(n) ? 1 : 0);
}

class tree {
public:
    ~tree()
    {
        for (auto* i : owned_)
            delete i;
    }
    bool insert(int key)
    {
        ks_rb_node** link = &root_.rb_node;
        ks_rb_node* parent = nullptr;
        while (*link) {
            parent = *link;
            int k = item_of(parent)->key;
            if (key == k)
                return false;
            link = key < k ? &parent->rb_left : &parent->rb_right;
        }
        auto* i = new item{{}, key};
        owned_.push_back(i);
        ks_rb_link_node(&i->node, parent, link);
        ks_rb_insert_color(&i->node, &root_);
        return true;
    }
    bool erase(int key)
    {
        ks_rb_node* n = root_.rb_node;
        while (n && item_of(n)->key != key)
            n = key < item_of(n)->key ? n->rb_left : n->rb_right;
        if (!n)
            return false;
        ks_rb_erase(n, &root_);
        auto* i = item_of(n);
        owned_.erase(std::find(owned_.begin(), owned_.end(), i));
        delete i;
        return true;
    }
    std::vector<int> in_order() const
    {
        std::vector<int> keys;
        for (ks_rb_node* n = ks_rb_first(&root_); n; n = ks_rb_next(n))
            keys.push_back(item_of(n)->key);
        return keys;
    }
    void check() const
    {
        EXPECT_TRUE(is_black(root_.rb_node)) << "red root";
        if (root_.rb_node)
            check_subtree(root_.rb_node, nullptr, nullptr, nullptr);
    }

private:
    ks_rb_root root_{nullptr};
    std::vector<item*> owned_;
};

TEST(RbTree, EmptyTreeHasNoFirst)
{
    ks_rb_root root{nullptr};
    EXPECT_EQ(ks_rb_first(&root), nullptr);
}

TEST(RbTree, AscendingAndDescendingInsertionsStayBalanced)
{
    for (int direction : {1, -1}) {
        tree t;
        std::vector<int> expected;
        for (int i = 0; i < 1000; ++i) {
            ASSERT_TRUE(t.insert(direction * i));
            expected.push_back(direction * i);
        }
        t.check();
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(t.in_order(), expected);
    }
}

TEST(RbTree, RandomOperationsMatchASetModel)
{
    std::mt19937 rng(12345);
    for (int round = 0; round < 20; ++round) {
        tree t;
        std::set<int> model;
        int range = round % 2 ? 64 : 4096;  // small ranges force many erasures of present keys
        for (int step = 0; step < 2000; ++step) {
            int key = static_cast<int>(rng() % range);
            if (model.empty() || rng() % 2) {
                ASSERT_EQ(t.insert(key), model.insert(key).second) << "insert " << key;
            } else {
                ASSERT_EQ(t.erase(key), model.erase(key) == 1) << "erase " << key;
            }
            if (step % 50 == 0 || range == 64) {
                t.check();
                ASSERT_FALSE(::testing::Test::HasFailure()) << "after step " << step;
            }
        }
        t.check();
        EXPECT_EQ(t.in_order(), std::vector<int>(model.begin(), model.end()));
        // Drain completely, checking as the tree shrinks to nothing.
        while (!model.empty()) {
            int key = *std::next(model.begin(), static_cast<long>(rng() % model.size()));
            ASSERT_TRUE(t.erase(key));
            model.erase(key);
            t.check();
        }
        EXPECT_TRUE(t.in_order().empty());
    }
}

}  // namespace
