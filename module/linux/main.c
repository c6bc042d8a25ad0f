/* The module descriptor: load and unload hand over to the module's own
 * routines, which register everything through the kernel services. */
#include <linux/module.h>
#include <linux/init.h>
#include <linux/genetlink.h>

#include "uapi/bandwidth.h"
#include "module/module.h"
#include "glue_clock.h"

static int __init bandwidth_init(void)
{
	glue_clock_refresh(jiffies); /* filled: no tick, 0 included, finds it empty */
	return zevezodir_init();
}

static void __exit bandwidth_exit(void)
{
	zevezodir_exit();
}

module_init(bandwidth_init);
module_exit(bandwidth_exit);

MODULE_LICENSE("GPL");
MODULE_VERSION(BW_VERSION);
MODULE_DESCRIPTION("Per-client byte counters and quotas for forwarded IPv4 traffic");
/* The generic netlink controller asks modprobe for this alias when a manager
 * resolves the family while the module is not loaded, so an installed module
 * is loaded by the first command. */
MODULE_ALIAS_GENL_FAMILY(BW_NL_FAMILY_NAME);
