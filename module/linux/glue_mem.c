/* The slab allocator and copies from user memory. */
#include <linux/slab.h>
#include <linux/uaccess.h>

#include "glue.h"

void *ks_kmalloc(ks_size_t size, enum ks_gfp gfp)
{
	return kmalloc(size, glue_gfp(gfp));
}

void ks_kfree(const void *ptr)
{
	kfree(ptr);
}

unsigned long ks_copy_from_user(void *to, const void *from, unsigned long n)
{
	return copy_from_user(to, (const void __user *)from, n);
}
