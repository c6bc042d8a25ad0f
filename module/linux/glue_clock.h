/*
 * The wall clock's whole seconds as the module reads them: the kernel's,
 * copied into zevezodir_seconds once per tick, so that a packet compares
 * the tick with jiffies, the module reads the copy, and neither makes a
 * call (ktime_get_real_seconds is one, and on 32-bit processors a read
 * under the timekeeper's sequence count).  The kernel moves its seconds at
 * a tick, so the copy is the kernel's own but for a clock set between
 * ticks, which it shows from the next tick on.  Commands read the same
 * copy, so that the hook never finds the module's times ahead of its own.
 */
#ifndef BANDWIDTH_LINUX_GLUE_CLOCK_H
#define BANDWIDTH_LINUX_GLUE_CLOCK_H

#include <linux/jiffies.h>
#include <linux/compiler.h>
#include <asm/barrier.h>

#include "module/module.h"

/* The jiffies the seconds in zevezodir_seconds were read at. */
extern unsigned long glue_clock_tick;

/* Reads the kernel's clock into zevezodir_seconds, then the tick that
 * makes them current.  Whoever finds the tick moved does it; two at
 * once write the same seconds (the 32-bit halves of two adjacent seconds
 * share their high word). */
s64 glue_clock_refresh(unsigned long tick);

/* Whether the copy is of this tick; then glue_clock_seconds reads it. */
static __always_inline bool glue_clock_current(void)
{
	return READ_ONCE(jiffies) == READ_ONCE(glue_clock_tick);
}

static __always_inline s64 glue_clock_seconds(void)
{
	smp_rmb(); /* the seconds written before the tick */
	return zevezodir_seconds_read();
}

static __always_inline s64 glue_wall_seconds(void)
{
	unsigned long tick = READ_ONCE(jiffies);

	if (unlikely(tick != READ_ONCE(glue_clock_tick)))
		return glue_clock_refresh(tick);
	return glue_clock_seconds();
}

#endif
