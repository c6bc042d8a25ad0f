/* The slab allocator and copies from user memory. */
#include <linux/slab.h>
#include <linux/uaccess.h>
#include <linux/mm.h>
#include <linux/vmalloc.h>
#include <linux/version.h>

#include "glue.h"

void *ks_kmalloc(ks_size_t size, enum ks_gfp gfp)
{
	return kmalloc(size, glue_gfp(gfp));
}

void ks_kfree(const void *ptr)
{
	kfree(ptr);
}

/* 4.12: kvmalloc; before it, vmalloc for every large table. */
void *ks_kvmalloc(ks_size_t size)
{
#if LINUX_VERSION_CODE >= KERNEL_VERSION(4, 12, 0)
	return kvmalloc(size, GFP_KERNEL);
#else
	return vmalloc(size);
#endif
}

void ks_kvfree(const void *ptr)
{
	kvfree(ptr);
}

unsigned long ks_copy_from_user(void *to, const void *from, unsigned long n)
{
	return copy_from_user(to, (const void __user *)from, n);
}
