/* A wall clock that runs ahead of the system's, preloaded (LD_PRELOAD) into a program under
 * test: clock_gettime (the real-time clocks), gettimeofday and time answer TALMYR_CLOCK_AHEAD_S
 * seconds later than the system's (read at each call; unset or 0: the system's time). The
 * monotonic clocks, and the time stamps the kernel puts on files, stay the system's: the
 * program sees its machine's clock set wrong, as a peer on a shared file system may have it.
 *
 * Built without sanitizers, like the flock stand-in (see support/flock_shim.h). */
#define _GNU_SOURCE
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

static long aheadSeconds(void) {
  const char* s = getenv("TALMYR_CLOCK_AHEAD_S");
  return s != NULL ? strtol(s, NULL, 10) : 0;
}

int clock_gettime(clockid_t id, struct timespec* ts) {
  int rc = (int)syscall(SYS_clock_gettime, id, ts);
  if (rc == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE)) ts->tv_sec += aheadSeconds();
  return rc;
}

int gettimeofday(struct timeval* tv, void* tz) {
  (void)tz;
  struct timespec ts;
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return -1;
  tv->tv_sec = ts.tv_sec;
  tv->tv_usec = ts.tv_nsec / 1000;
  return 0;
}

time_t time(time_t* out) {
  struct timespec ts;
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return (time_t)-1;
  if (out != NULL) *out = ts.tv_sec;
  return ts.tv_sec;
}
