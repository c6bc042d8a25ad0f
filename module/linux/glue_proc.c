/*
 * Proc files with single-record sequential output.  The module supplies
 * open and write; read, llseek and release are the seq_file ones.
 */
#include <linux/list.h>
#include <linux/mutex.h>
#include <linux/proc_fs.h>
#include <linux/seq_file.h>
#include <linux/slab.h>
#include <linux/string.h>

#include "compat.h"
#include "glue.h"

/* One per created entry, the entry's private data; freed at removal. */
struct glue_proc_entry {
	struct list_head list;
	char *name;
	struct proc_dir_entry *parent;
	const struct ks_proc_ops *ops;
	compat_proc_ops kops;
};

static LIST_HEAD(glue_proc_entries);
static DEFINE_MUTEX(glue_proc_lock);

/* What single_open keeps as the seq_file's private data. */
struct glue_show {
	int (*show)(struct ks_seq_file *m, void *v);
	void *data;
};

static int glue_proc_open(struct inode *inode, struct file *file)
{
	const struct glue_proc_entry *e = pde_data(inode);

	return e->ops->open((struct ks_inode *)inode, (struct ks_file *)file);
}

static ssize_t glue_proc_write(struct file *file, const char __user *ubuf, size_t count,
			       loff_t *pos)
{
	const struct glue_proc_entry *e = pde_data(file_inode(file));

	BUILD_BUG_ON(sizeof(loff_t) != sizeof(long long));
	return e->ops->write((struct ks_file *)file, (const char __force *)ubuf, count,
			     (long long *)pos);
}

static int glue_proc_release(struct inode *inode, struct file *file)
{
	struct seq_file *m = file->private_data;

	kfree(m->private);
	return single_release(inode, file);
}

struct ks_proc_dir_entry *ks_proc_create_data(const char *name, unsigned int mode,
					      struct ks_proc_dir_entry *parent,
					      const struct ks_proc_ops *ops, void *data)
{
	struct glue_proc_entry *e;
	struct proc_dir_entry *pde;

	/* The module's data has no reader on this platform: the entry's
	 * private data is the glue record, which leads to the module's ops. */
	(void)data;
	e = kzalloc(sizeof(*e), GFP_KERNEL);
	if (!e)
		return NULL;
	e->name = kstrdup(name, GFP_KERNEL);
	if (!e->name) {
		kfree(e);
		return NULL;
	}
	e->parent = (struct proc_dir_entry *)parent;
	e->ops = ops;
	COMPAT_PROC_OPS_INIT(&e->kops, glue_proc_open, ops->write ? glue_proc_write : NULL,
			     glue_proc_release);

	mutex_lock(&glue_proc_lock);
	pde = proc_create_data(name, mode, e->parent, &e->kops, e);
	if (pde)
		list_add(&e->list, &glue_proc_entries);
	mutex_unlock(&glue_proc_lock);
	if (!pde) {
		kfree(e->name);
		kfree(e);
	}
	return (struct ks_proc_dir_entry *)pde;
}

void ks_remove_proc_entry(const char *name, struct ks_proc_dir_entry *parent)
{
	struct glue_proc_entry *e, *next;

	/* Returns once no operation of the entry runs; files still open
	 * have been released by then. */
	remove_proc_entry(name, (struct proc_dir_entry *)parent);

	mutex_lock(&glue_proc_lock);
	list_for_each_entry_safe(e, next, &glue_proc_entries, list) {
		if (e->parent == (struct proc_dir_entry *)parent && !strcmp(e->name, name)) {
			list_del(&e->list);
			kfree(e->name);
			kfree(e);
		}
	}
	mutex_unlock(&glue_proc_lock);
}

static int glue_seq_show(struct seq_file *m, void *v)
{
	const struct glue_show *s = m->private;

	return s->show((struct ks_seq_file *)m, v);
}

int ks_single_open(struct ks_file *file, int (*show)(struct ks_seq_file *m, void *v), void *data)
{
	struct glue_show *s;
	int err;

	s = kmalloc(sizeof(*s), GFP_KERNEL);
	if (!s)
		return -ENOMEM;
	s->show = show;
	s->data = data;
	err = single_open((struct file *)file, glue_seq_show, s);
	if (err)
		kfree(s);
	return err;
}

void ks_seq_printf(struct ks_seq_file *m, const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	seq_vprintf((struct seq_file *)m, fmt, args);
	va_end(args);
}
