/* A probe preloaded into the real executable (LD_PRELOAD) by the window
 * tests and bench/window.sh: it watches the server's own sockets and writes
 * one line per answered API request to the file named by VELLORA_PROBE_LOG:
 *
 *   <wall-clock seconds.nanoseconds> <port> <X-Token> <request line> -> <status line>
 *
 * So a test can see that the page inside the window really asked the server
 * something with the right token (a 200, not a 403), and then talk to the
 * server itself; and the benchmark can see when the first answer left. The
 * program itself logs nothing. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define MAX_FD 4096
#define LINE 256

static char pending[MAX_FD][LINE]; /* request line waiting for its answer */
static char tokens[MAX_FD][64];     /* and the token it came with */
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static char logPath[1024];

/* Only the program under test: the web view's helper processes it starts
 * inherit the environment and must not carry the probe. */
__attribute__((constructor)) static void init(void) {
  const char* p = getenv("VELLORA_PROBE_LOG");
  if (p) snprintf(logPath, sizeof logPath, "%s", p);
  unsetenv("LD_PRELOAD");
}

/* The value of the X-Token header (any letter case) in a request head, or
 * "-". */
static void tokenOf(const char* buf, size_t n, char* out) {
  static const char key[] = "\r\nx-token:";
  const size_t k = sizeof key - 1;
  size_t i = 0;
  for (size_t at = 0; at + k <= n; at++) {
    if (strncasecmp(buf + at, key, k) != 0) continue;
    at += k;
    while (at < n && buf[at] == ' ') at++;
    while (at < n && i < 63 && buf[at] != '\r') out[i++] = buf[at++];
    break;
  }
  if (i == 0) out[i++] = '-';
  out[i] = 0;
}

/* The first line of buf, at most LINE-1 bytes, without the line end. */
static void firstLine(const char* buf, size_t n, char* out) {
  size_t i = 0;
  while (i < n && i < LINE - 1 && buf[i] != '\r' && buf[i] != '\n') {
    out[i] = buf[i];
    i++;
  }
  out[i] = 0;
}

ssize_t recv(int fd, void* buf, size_t len, int flags) {
  static ssize_t (*real)(int, void*, size_t, int);
  if (!real) real = (ssize_t(*)(int, void*, size_t, int))dlsym(RTLD_NEXT, "recv");
  ssize_t n = real(fd, buf, len, flags);
  if (n > 0 && fd >= 0 && fd < MAX_FD && !(flags & MSG_PEEK)) {
    char line[LINE];
    firstLine((const char*)buf, (size_t)n, line);
    const char* sp = strchr(line, ' ');
    if (sp && strncmp(sp + 1, "/api/", 5) == 0) {
      char token[64];
      tokenOf((const char*)buf, (size_t)n, token);
      pthread_mutex_lock(&lock);
      memcpy(pending[fd], line, LINE);
      memcpy(tokens[fd], token, sizeof token);
      pthread_mutex_unlock(&lock);
    }
  }
  return n;
}

ssize_t send(int fd, const void* buf, size_t len, int flags) {
  static ssize_t (*real)(int, const void*, size_t, int);
  if (!real) real = (ssize_t(*)(int, const void*, size_t, int))dlsym(RTLD_NEXT, "send");
  ssize_t n = real(fd, buf, len, flags);
  if (n > 0 && fd >= 0 && fd < MAX_FD && logPath[0] && len > 9 &&
      memcmp(buf, "HTTP/1.", 7) == 0) {
    char request[LINE] = "", token[64] = "";
    pthread_mutex_lock(&lock);
    if (pending[fd][0]) {
      memcpy(request, pending[fd], LINE);
      memcpy(token, tokens[fd], sizeof token);
      pending[fd][0] = 0;
    }
    pthread_mutex_unlock(&lock);
    if (request[0]) {
      struct timespec ts;
      clock_gettime(CLOCK_REALTIME, &ts);
      struct sockaddr_in local;
      socklen_t ll = sizeof local;
      int port = getsockname(fd, (struct sockaddr*)&local, &ll) == 0 ? ntohs(local.sin_port) : 0;
      char status[LINE], out[3 * LINE];
      firstLine((const char*)buf, len, status);
      int m = snprintf(out, sizeof out, "%lld.%09ld %d %s %s -> %s\n", (long long)ts.tv_sec,
                       ts.tv_nsec, port, token, request, status);
      int log = open(logPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
      if (log >= 0) {
        if (write(log, out, (size_t)m) < 0) {
        }
        close(log);
      }
    }
  }
  return n;
}
