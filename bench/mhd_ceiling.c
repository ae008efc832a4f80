/* The ceiling of the HTTP layer: libmicrohttpd with the server's threading (a pool of epoll
 * threads), answering every request with a fixed JSON 404. Prints its port on standard output. */
#include <microhttpd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static const char kBody[] = "{\"error\":\"no such blob\"}";

static enum MHD_Result answer(void *cls, struct MHD_Connection *c, const char *url,
                              const char *method, const char *version, const char *data,
                              size_t *size, void **state) {
  (void)cls; (void)url; (void)method; (void)version; (void)data;
  /* The first call for each request comes with *state NULL; marking it and returning without a
     reply defers the answer. */
  if (*state == NULL) {
    *state = c;
    return MHD_YES;
  }
  /* Body data arrives in pieces; setting *size to 0 consumes each, and the 404 is queued only once
     none remains. */
  if (*size != 0) {
    *size = 0;
    return MHD_YES;
  }
  /* Persistent mode serves the static body in place; sizeof - 1 leaves out its terminating NUL. */
  struct MHD_Response *r = MHD_create_response_from_buffer(sizeof kBody - 1, (void *)kBody,
                                                           MHD_RESPMEM_PERSISTENT);
  MHD_add_response_header(r, "Content-Type", "application/json");
  enum MHD_Result q = MHD_queue_response(c, 404, r);
  MHD_destroy_response(r);
  return q;
}

int main(int argc, char **argv) {
  unsigned threads = argc > 1 ? (unsigned)atoi(argv[1]) : 2;
  struct MHD_Daemon *d = MHD_start_daemon(
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL, 0, NULL, NULL, &answer, NULL,
      MHD_OPTION_THREAD_POOL_SIZE, threads, MHD_OPTION_CONNECTION_LIMIT, 1024U,
      MHD_OPTION_CONNECTION_TIMEOUT, 30U, MHD_OPTION_LISTEN_BACKLOG_SIZE, 1024U, MHD_OPTION_END);
  if (d == NULL) {
    return 1;
  }
  /* Port 0 above lets the system choose, so the bound port is read back and printed. */
  printf("%u\n", (unsigned)MHD_get_daemon_info(d, MHD_DAEMON_INFO_BIND_PORT)->port);
  fflush(stdout);
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGTERM);
  sigaddset(&s, SIGINT);
  /* Blocking these first makes them wait for sigwait instead of ending the process, so the daemon
     gets stopped. */
  sigprocmask(SIG_BLOCK, &s, NULL);
  int sig;
  sigwait(&s, &sig);
  MHD_stop_daemon(d);
  return 0;
}
