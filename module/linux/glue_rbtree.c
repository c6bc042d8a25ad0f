/* Red-black trees: the module's nodes are the kernel's, field for field. */
#include <linux/rbtree.h>
#include <linux/stddef.h>
#include <linux/bug.h>

#include "glue.h"

static inline void glue_check_rb_layout(void)
{
	BUILD_BUG_ON(sizeof(struct ks_rb_node) != sizeof(struct rb_node));
	BUILD_BUG_ON(__alignof__(struct ks_rb_node) != __alignof__(struct rb_node));
	BUILD_BUG_ON(offsetof(struct ks_rb_node, rb_right) != offsetof(struct rb_node, rb_right));
	BUILD_BUG_ON(offsetof(struct ks_rb_node, rb_left) != offsetof(struct rb_node, rb_left));
	BUILD_BUG_ON(sizeof(struct ks_rb_root) != sizeof(struct rb_root));
	BUILD_BUG_ON(offsetof(struct ks_rb_root, rb_node) != offsetof(struct rb_root, rb_node));
}

struct ks_rb_node *ks_rb_first(const struct ks_rb_root *root)
{
	glue_check_rb_layout();
	return (struct ks_rb_node *)rb_first((const struct rb_root *)root);
}

struct ks_rb_node *ks_rb_next(const struct ks_rb_node *node)
{
	return (struct ks_rb_node *)rb_next((const struct rb_node *)node);
}

void ks_rb_insert_color(struct ks_rb_node *node, struct ks_rb_root *root)
{
	rb_insert_color((struct rb_node *)node, (struct rb_root *)root);
}

void ks_rb_erase(struct ks_rb_node *node, struct ks_rb_root *root)
{
	rb_erase((struct rb_node *)node, (struct rb_root *)root);
}
