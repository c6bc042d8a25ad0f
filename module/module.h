/* The module's load and unload routines, called by each platform's
 * module_init and module_exit (module/linux) or by its insmod and rmmod
 * (module/host). */
#ifndef BANDWIDTH_MODULE_MODULE_H
#define BANDWIDTH_MODULE_MODULE_H

#ifdef __cplusplus
extern "C" {
#endif

int zevezodir_init(void);
void zevezodir_exit(void);

#ifdef __cplusplus
}
#endif

#endif
