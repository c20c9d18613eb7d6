/* Preloaded into the daemon by test_workload_reach.py: socket-diagnostics
 * answers as kernels answer whose sock_i_uid() reads the uid of a socket's
 * file (6.1, 6.12 and the like). A TCP socket without a file, inode 0, such as
 * a connection that waits in its listener's accept queue, is reported with
 * uid 0 there, whoever owns the listener.
 *
 * Every answer read from a NETLINK_SOCK_DIAG socket (recv, recvfrom, recvmsg)
 * has the uid of such rows set to 0. Each row so changed appends one byte to
 * the file named by OLD_KERNEL_NOTES, so a test can tell that the rewrite took
 * place. Built by the test: cc -shared -fPIC -o old_kernel_sock_diag.so this -ldl
 *
 * Under a sanitizer the runtime must come first in LD_PRELOAD and this library
 * after it: the runtime's interceptor then finds this one as the "real" call,
 * and this one the C library's. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

static int is_sock_diag(int fd) {
  int domain = 0, protocol = 0;
  socklen_t len = sizeof domain;
  if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || domain != AF_NETLINK) return 0;
  len = sizeof protocol;
  return getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &len) == 0 && protocol == NETLINK_SOCK_DIAG;
}

static void note(void) {
  const char *path = getenv("OLD_KERNEL_NOTES");
  if (path == NULL) return;
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (write(fd, "r", 1) < 0) {
    /* nothing to do: the test sees no note */
  }
  close(fd);
}

/* Rewrites the rows among the `len` bytes at `buf`. */
static void as_old_kernel(unsigned char *buf, size_t len) {
  size_t off = 0;
  while (len - off >= sizeof(struct nlmsghdr)) {
    struct nlmsghdr h;
    memcpy(&h, buf + off, sizeof h);
    if (h.nlmsg_len < sizeof h || h.nlmsg_len > len - off) return;
    if (h.nlmsg_type == SOCK_DIAG_BY_FAMILY && h.nlmsg_len >= NLMSG_LENGTH(sizeof(struct inet_diag_msg))) {
      struct inet_diag_msg m;
      memcpy(&m, buf + off + NLMSG_HDRLEN, sizeof m);
      if (m.idiag_inode == 0 && m.idiag_uid != 0) {
        m.idiag_uid = 0;
        memcpy(buf + off + NLMSG_HDRLEN, &m, sizeof m);
        note();
      }
    }
    off += NLMSG_ALIGN(h.nlmsg_len);
    if (off > len) return;
  }
}

static void after_read(int fd, void *buf, size_t cap, ssize_t n) {
  if (n <= 0 || !is_sock_diag(fd)) return;
  as_old_kernel(buf, (size_t)n < cap ? (size_t)n : cap); /* MSG_TRUNC may report more than fits */
}

ssize_t recvfrom(int fd, void *buf, size_t cap, int flags, struct sockaddr *from, socklen_t *from_len) {
  static ssize_t (*real)(int, void *, size_t, int, struct sockaddr *, socklen_t *);
  if (real == NULL) real = dlsym(RTLD_NEXT, "recvfrom");
  ssize_t n = real(fd, buf, cap, flags, from, from_len);
  after_read(fd, buf, cap, n);
  return n;
}

ssize_t recv(int fd, void *buf, size_t cap, int flags) {
  static ssize_t (*real)(int, void *, size_t, int);
  if (real == NULL) real = dlsym(RTLD_NEXT, "recv");
  ssize_t n = real(fd, buf, cap, flags);
  after_read(fd, buf, cap, n);
  return n;
}

ssize_t recvmsg(int fd, struct msghdr *msg, int flags) {
  static ssize_t (*real)(int, struct msghdr *, int);
  if (real == NULL) real = dlsym(RTLD_NEXT, "recvmsg");
  ssize_t n = real(fd, msg, flags);
  /* A datagram in the first buffer only: the way netlink answers are read. */
  if (msg != NULL && msg->msg_iovlen > 0) after_read(fd, msg->msg_iov[0].iov_base, msg->msg_iov[0].iov_len, n);
  return n;
}
