/* The firmware whose core the unwinder tests read: a worker thread crashes
 * with SIGSEGV four calls deep (one of them inlined) while the main thread is
 * blocked in read(). Built by the test with -g; VARIANT makes another build
 * of the same code. */
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef VARIANT
#define VARIANT 1
#endif

static pid_t main_tid;
static int hold[2];
volatile int sink = VARIANT;

/* Whether the main thread is asleep, which it only is in read(). */
static int main_is_blocked(void) {
  char path[64], text[256];
  snprintf(path, sizeof path, "/proc/self/task/%d/stat", (int)main_tid);
  int fd = open(path, O_RDONLY);
  if (fd < 0) return 0;
  ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return 0;
  text[n] = 0;
  const char* end = strrchr(text, ')');
  return end != NULL && end[1] == ' ' && end[2] == 'S';
}

__attribute__((noinline)) void deepest(int* where) {
  *where = sink; /* the crash: `where` is null */
  __asm__ volatile("" ::: "memory");
}

__attribute__((noinline)) void level_three(int* where) {
  deepest(where);
  __asm__ volatile("" ::: "memory");
}

static inline __attribute__((always_inline)) void level_two(int* where) {
  sink += 1;
  level_three(where);
  sink += 2;
}

__attribute__((noinline)) void level_one(int* where) {
  level_two(where);
  __asm__ volatile("" ::: "memory");
}

static void* worker(void* arg) {
  (void)arg;
  /* Bounded: the crash comes even if the main thread is never seen asleep. */
  for (long i = 0; i < 20000000 && !main_is_blocked(); ++i) sched_yield();
  level_one(NULL);
  return NULL;
}

__attribute__((noinline)) void wait_forever(void) {
  char c;
  while (read(hold[0], &c, 1) != 0) {
  }
  __asm__ volatile("" ::: "memory");
}

int main(void) {
  main_tid = (pid_t)syscall(SYS_gettid);
  if (pipe(hold) != 0) return 2;
  pthread_t t;
  if (pthread_create(&t, NULL, worker, NULL) != 0) return 2;
  wait_forever();
  return 0;
}
