/* Clock, log and string routines, and the check that the module's error
 * numbers are this kernel's. */
#include <linux/kernel.h>
#include <linux/printk.h>
#include <linux/string.h>
#include <linux/errno.h>
#include <linux/bug.h>

#include "compat.h"
#include "glue.h"
#include "glue_clock.h"

unsigned long glue_clock_tick;

static inline void glue_check_errno(void)
{
	BUILD_BUG_ON(KS_EPERM != EPERM);
	BUILD_BUG_ON(KS_ENOENT != ENOENT);
	BUILD_BUG_ON(KS_ESRCH != ESRCH);
	BUILD_BUG_ON(KS_ENOMEM != ENOMEM);
	BUILD_BUG_ON(KS_EACCES != EACCES);
	BUILD_BUG_ON(KS_EFAULT != EFAULT);
	BUILD_BUG_ON(KS_EEXIST != EEXIST);
	BUILD_BUG_ON(KS_ENOSPC != ENOSPC);
	BUILD_BUG_ON(KS_EINVAL != EINVAL);
	BUILD_BUG_ON(KS_ERANGE != ERANGE);
	BUILD_BUG_ON(KS_EMSGSIZE != EMSGSIZE);
	BUILD_BUG_ON(KS_EOPNOTSUPP != EOPNOTSUPP);
}

ks_u64 ks_get_random_u64(void)
{
	return compat_get_random_u64();
}

noinline s64 glue_clock_refresh(unsigned long tick)
{
	s64 seconds = compat_wall_seconds();

	zevezodir_clock_set(seconds);
	smp_wmb(); /* the seconds before the tick that makes them current */
	WRITE_ONCE(glue_clock_tick, tick);
	return seconds;
}

ks_s64 ks_wall_seconds(void)
{
	glue_check_errno();
	return glue_wall_seconds();
}

/* The module's formats carry no level prefix, so the kernel's default
 * level applies.  A fragment without a line feed stays open for a
 * continuation, as it would with printk. */
int ks_printk(const char *fmt, ...)
{
	va_list args;
	int n;

	va_start(args, fmt);
	n = vprintk(fmt, args);
	va_end(args);
	return n;
}

int ks_sscanf(const char *str, const char *fmt, ...)
{
	va_list args;
	int n;

	va_start(args, fmt);
	n = vsscanf(str, fmt, args);
	va_end(args);
	return n;
}

int ks_snprintf(char *buf, ks_size_t size, const char *fmt, ...)
{
	va_list args;
	int n;

	va_start(args, fmt);
	n = vsnprintf(buf, size, fmt, args);
	va_end(args);
	return n;
}

ks_size_t ks_strlen(const char *s)
{
	return strlen(s);
}

ks_size_t ks_strspn(const char *s, const char *accept)
{
	return strspn(s, accept);
}

char *ks_strpbrk(const char *s, const char *accept)
{
	return strpbrk(s, accept);
}
