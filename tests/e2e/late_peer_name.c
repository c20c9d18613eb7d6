/* Preloaded into the daemon by test_workload_reach.py: the daemon looks at
 * its connections to one port late. Every getpeername() of a socket connected
 * to the port written in the file LATE_PEER_NAME_PORT_FILE asks the kernel,
 * waits LATE_PEER_NAME_MS milliseconds (or, with LATE_PEER_NAME_UNTIL_FILE,
 * until that file exists, that long at the most), then asks again and returns that answer, so a test can act
 * between a connect and the check that follows it (close the listener that
 * holds the connection). Built by the test:
 * cc -shared -fPIC -o late_peer_name.so this -ldl
 *
 * Under a sanitizer the runtime must come first in LD_PRELOAD and this library
 * after it, as for old_kernel_sock_diag.c. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static int late_port(void) {
  const char *path = getenv("LATE_PEER_NAME_PORT_FILE");
  if (path == NULL) return -1;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[16] = {0};
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  return n > 0 ? atoi(buf) : -1;
}

int getpeername(int fd, struct sockaddr *addr, socklen_t *len) {
  static int (*real)(int, struct sockaddr *, socklen_t *);
  if (real == NULL) real = dlsym(RTLD_NEXT, "getpeername");
  const socklen_t cap = len != NULL ? *len : 0;
  int r = real(fd, addr, len);
  if (r != 0 || addr == NULL || addr->sa_family != AF_INET) return r;
  if (ntohs(((const struct sockaddr_in *)addr)->sin_port) != late_port()) return r;
  const char *until = getenv("LATE_PEER_NAME_UNTIL_FILE");
  const char *ms = getenv("LATE_PEER_NAME_MS");
  const long wait = ms != NULL ? atol(ms) : 0;
  if (until != NULL) {
    /* Until the test has acted (the file exists), LATE_PEER_NAME_MS at the most. */
    for (long i = 0; i < wait / 5 && access(until, F_OK) != 0; ++i) {
      struct timespec t = {.tv_sec = 0, .tv_nsec = 5000000L};
      while (nanosleep(&t, &t) != 0) {
      }
    }
  } else {
    struct timespec t = {.tv_sec = wait / 1000, .tv_nsec = (wait % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0) {
    }
  }
  *len = cap;
  return real(fd, addr, len);
}
