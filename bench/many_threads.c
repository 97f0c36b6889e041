/* The firmware the backtrace benchmark crashes: HEAP_MIB MiB of written heap
 * and THREADS threads, each blocked in read() a few calls deep, when the last
 * one crashes with SIGSEGV. */
#include <pthread.h>
#include <sched.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#ifndef THREADS
#define THREADS 64
#endif
#ifndef HEAP_MIB
#define HEAP_MIB 256
#endif

static int hold[2];
static volatile int blocked;

__attribute__((noinline)) static void wait_here(void) {
  char c;
  __atomic_add_fetch(&blocked, 1, __ATOMIC_SEQ_CST);
  while (read(hold[0], &c, 1) != 0) {
  }
}

__attribute__((noinline)) static void step(int depth) {
  if (depth == 0) {
    wait_here();
  } else {
    step(depth - 1);
  }
  __asm__ volatile("" ::: "memory");
}

static void* waiter(void* arg) {
  step((int)(intptr_t)arg % 8);
  return NULL;
}

__attribute__((noinline)) static void crash(volatile int* where) { *where = 1; }

int main(void) {
  if (pipe(hold) != 0) return 2;
  /* Written word by word, so that every page is in the core and the archive
   * has something to compress. */
  uint64_t* heap = malloc((size_t)HEAP_MIB << 20);
  if (heap == NULL) return 2;
  for (size_t i = 0; i < ((size_t)HEAP_MIB << 20) / 8; ++i) heap[i] = i * 0x9e3779b9u;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 128 << 10);
  for (int i = 0; i < THREADS - 1; ++i) {
    pthread_t t;
    if (pthread_create(&t, &attr, waiter, (void*)(intptr_t)i) != 0) return 2;
  }
  while (__atomic_load_n(&blocked, __ATOMIC_SEQ_CST) < THREADS - 1) sched_yield();
  crash(NULL);
  return 0;
}
