/* A stand-in for flock(2), preloaded (LD_PRELOAD) into a program under test so that it meets
 * file locks as some file systems give them. TALMYR_FLOCK_SHIM selects how, read at each call:
 *
 *   "nfs"     as the Linux NFS client: a whole-file byte-range lock, exclusive (LOCK_EX) as a
 *             write lock, which needs a descriptor open for writing (else EBADF), shared
 *             (LOCK_SH) as a read lock, which needs one open for reading. The locks belong to
 *             the open file, as flock's do (open-file-description locks), so two opens of one
 *             file conflict also within one process, and closing one open never drops the lock
 *             of another.
 *   "machine" locks that stay on the machine that takes them, as on an NFS mount with
 *             local_lock=flock or a FUSE mount without lock support: the process belongs to
 *             machine TALMYR_FLOCK_MACHINE (a number from 0 to 1023; 0 when unset or invalid),
 *             and its lock covers that one byte of the file, otherwise as "nfs". So locks
 *             exclude each other among the processes of one machine and never across two.
 *   "enolck"  no lock is available: every call fails with ENOLCK.
 *   "eio"     every call fails with EIO.
 *   anything else, or unset: the system's own flock.
 *
 * Built without sanitizers: it is preloaded into sanitized programs too (with ASan's link-order
 * check switched off, see support/flock_shim.h). */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

static int modeIs(const char* want) {
  const char* mode = getenv("TALMYR_FLOCK_SHIM");
  return mode != NULL && strcmp(mode, want) == 0;
}

/* The byte a machine's locks cover. */
static off_t machineByte(void) {
  const char* s = getenv("TALMYR_FLOCK_MACHINE");
  if (s == NULL) return 0;
  char* end = NULL;
  long n = strtol(s, &end, 10);
  return end != s && *end == '\0' && n >= 0 && n < 1024 ? (off_t)n : 0;
}

int flock(int fd, int operation) {
  if (modeIs("enolck")) {
    errno = ENOLCK;
    return -1;
  }
  if (modeIs("eio")) {
    errno = EIO;
    return -1;
  }
  const int perMachine = modeIs("machine");
  if (!perMachine && !modeIs("nfs")) return (int)syscall(SYS_flock, fd, operation);

  struct flock range;
  memset(&range, 0, sizeof range);
  range.l_whence = SEEK_SET;
  if (perMachine) {
    range.l_start = machineByte();
    range.l_len = 1;
  }
  switch (operation & ~LOCK_NB) {
    case LOCK_EX:
      range.l_type = F_WRLCK;
      break;
    case LOCK_SH:
      range.l_type = F_RDLCK;
      break;
    case LOCK_UN:
      range.l_type = F_UNLCK;
      break;
    default:
      errno = EINVAL;
      return -1;
  }
  if (fcntl(fd, (operation & LOCK_NB) ? F_OFD_SETLK : F_OFD_SETLKW, &range) == 0) return 0;
  /* A lock held elsewhere reads as flock says it. */
  if (errno == EACCES) errno = EWOULDBLOCK;
  return -1;
}
