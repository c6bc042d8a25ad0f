// Red-black trees over the kernel's node layout: the parent pointer and the
// colour share rb_parent_color, the low bit being the colour (black = 1).
// Insertion and erasure rebalance as in Cormen et al., with absent children
// standing for the black leaves.
#include "module/kernel_services.h"

namespace {

using node = ks_rb_node;

constexpr unsigned long kBlack = 1;
constexpr unsigned long kColourMask = 3;

node* parent_of(const node* n) { return reinterpret_cast<node*>(n->rb_parent_color & ~kColourMask); }
bool is_black(const node* n) { return !n || (n->rb_parent_color & kBlack); }
bool is_red(const node* n) { return !is_black(n); }
void set_black(node* n) { n->rb_parent_color |= kBlack; }
void set_red(node* n) { n->rb_parent_color &= ~kBlack; }
void copy_colour(node* to, const node* from)
{
    to->rb_parent_color = (to->rb_parent_color & ~kBlack) | (from->rb_parent_color & kBlack);
}
void set_parent(node* n, node* p)
{
    n->rb_parent_color = reinterpret_cast<unsigned long>(p) | (n->rb_parent_color & kColourMask);
}

// Puts `replacement` where `old` hangs from `parent` (or at the root).
void change_child(node* old, node* replacement, node* parent, ks_rb_root* root)
{
    if (!parent)
        root->rb_node = replacement;
    else if (parent->rb_left == old)
        parent->rb_left = replacement;
    else
        parent->rb_right = replacement;
}

void rotate_left(node* x, ks_rb_root* root)
{
    node* y = x->rb_right;
    node* p = parent_of(x);
    x->rb_right = y->rb_left;
    if (y->rb_left)
        set_parent(y->rb_left, x);
    y->rb_left = x;
    set_parent(y, p);
    change_child(x, y, p, root);
    set_parent(x, y);
}

void rotate_right(node* x, ks_rb_root* root)
{
    node* y = x->rb_left;
    node* p = parent_of(x);
    x->rb_left = y->rb_right;
    if (y->rb_right)
        set_parent(y->rb_right, x);
    y->rb_right = x;
    set_parent(y, p);
    change_child(x, y, p, root);
    set_parent(x, y);
}

// Restores the black height after a black node left the path to `n`, which
// may be absent; `parent` is its parent.
void erase_fixup(node* n, node* parent, ks_rb_root* root)
{
    while (is_black(n) && n != root->rb_node) {
        if (parent->rb_left == n) {
            node* sibling = parent->rb_right;
            if (is_red(sibling)) {
                set_black(sibling);
                set_red(parent);
                rotate_left(parent, root);
                sibling = parent->rb_right;
            }
            if (is_black(sibling->rb_left) && is_black(sibling->rb_right)) {
                set_red(sibling);
                n = parent;
                parent = parent_of(n);
                continue;
            }
            if (is_black(sibling->rb_right)) {
                set_black(sibling->rb_left);
                set_red(sibling);
                rotate_right(sibling, root);
                sibling = parent->rb_right;
            }
            copy_colour(sibling, parent);
            set_black(parent);
            set_black(sibling->rb_right);
            rotate_left(parent, root);
        } else {
            node* sibling = parent->rb_left;
            if (is_red(sibling)) {
                set_black(sibling);
                set_red(parent);
                rotate_right(parent, root);
                sibling = parent->rb_left;
            }
            if (is_black(sibling->rb_left) && is_black(sibling->rb_right)) {
                set_red(sibling);
                n = parent;
                parent = parent_of(n);
                continue;
            }
            if (is_black(sibling->rb_left)) {
                set_black(sibling->rb_right);
                set_red(sibling);
                rotate_left(sibling, root);
                sibling = parent->rb_left;
            }
            copy_colour(sibling, parent);
            set_black(parent);
            set_black(sibling->rb_left);
            rotate_right(parent, root);
        }
        n = root->rb_node;
        break;
    }
    if (n)
        set_black(n);
}

}  // namespace

extern "C" {

struct ks_rb_node* ks_rb_first(const struct ks_rb_root* root)
{
    node* n = root->rb_node;
    if (!n)
        return nullptr;
    while (n->rb_left)
        n = n->rb_left;
    return n;
}

struct ks_rb_node* ks_rb_next(const struct ks_rb_node* n)
{
    // A node whose parent is itself is not in a tree (RB_CLEAR_NODE).
    if (parent_of(n) == n)
        return nullptr;
    if (n->rb_right) {
        node* next = n->rb_right;
        while (next->rb_left)
            next = next->rb_left;
        return next;
    }
    node* p;
    while ((p = parent_of(n)) && n == p->rb_right)
        n = p;
    return p;
}

void ks_rb_insert_color(struct ks_rb_node* n, struct ks_rb_root* root)
{
    node* p;
    while ((p = parent_of(n)) && is_red(p)) {
        node* g = parent_of(p);  // a red node is never the root
        if (p == g->rb_left) {
            node* uncle = g->rb_right;
            if (is_red(uncle)) {
                set_black(p);
                set_black(uncle);
                set_red(g);
                n = g;
                continue;
            }
            if (n == p->rb_right) {
                rotate_left(p, root);
                n = p;
                p = parent_of(n);
            }
            set_black(p);
            set_red(g);
            rotate_right(g, root);
        } else {
            node* uncle = g->rb_left;
            if (is_red(uncle)) {
                set_black(p);
                set_black(uncle);
                set_red(g);
                n = g;
                continue;
            }
            if (n == p->rb_left) {
                rotate_right(p, root);
                n = p;
                p = parent_of(n);
            }
            set_black(p);
            set_red(g);
            rotate_left(g, root);
        }
    }
    set_black(root->rb_node);
}

void ks_rb_erase(struct ks_rb_node* n, struct ks_rb_root* root)
{
    node* child;
    node* parent;
    bool removed_black;

    if (!n->rb_left || !n->rb_right) {
        child = n->rb_left ? n->rb_left : n->rb_right;
        parent = parent_of(n);
        removed_black = is_black(n);
        if (child)
            set_parent(child, parent);
        change_child(n, child, parent, root);
    } else {
        // Two children: the successor takes n's place and colour, and the
        // successor's old position is the one that loses a node.
        node* succ = n->rb_right;
        while (succ->rb_left)
            succ = succ->rb_left;
        change_child(n, succ, parent_of(n), root);
        child = succ->rb_right;
        parent = parent_of(succ);
        removed_black = is_black(succ);
        if (parent == n) {
            parent = succ;
        } else {
            if (child)
                set_parent(child, parent);
            parent->rb_left = child;
            succ->rb_right = n->rb_right;
            set_parent(n->rb_right, succ);
        }
        succ->rb_parent_color = n->rb_parent_color;
        succ->rb_left = n->rb_left;
        set_parent(n->rb_left, succ);
    }
    if (removed_black)
        erase_fixup(child, parent, root);
}

}  // extern "C"
