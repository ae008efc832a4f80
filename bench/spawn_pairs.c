/* Start-up cost of one command against `true`, measured in pairs.
 *
 * Usage: spawn_pairs PAIRS LABEL PROGRAM [ARGUMENT ...]
 *
 * Spawns PROGRAM and /bin/true alternately, PAIRS times each (the one that goes first swaps from
 * pair to pair), with standard input, output and error on /dev/null, and times each from spawn to
 * reaped exit. Prints one line: LABEL, the median wall time of each, and the median of the
 * per-pair ratios. Pairing keeps a busy machine's drift out of the ratio: both halves of a pair
 * see about the same load. Exits 1 if a run of PROGRAM fails, since the time of a failure says
 * nothing about the command.
 */
#define _POSIX_C_SOURCE 200809L
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

static int g_null_fd = -1;

static double now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec * 1e9 + (double)ts.tv_nsec;
}

/* Returns the wall time of one run in nanoseconds, or a negative value if it failed. */
static double timed_run(char* const argv[]) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, g_null_fd, 0);
  posix_spawn_file_actions_adddup2(&actions, g_null_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, g_null_fd, 2);
  const double start = now_ns();
  pid_t pid;
  const int spawned = posix_spawn(&pid, argv[0], &actions, NULL, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    return -1;
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) {
    return -1;
  }
  const double elapsed = now_ns() - start;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? elapsed : -1;
}

static int compare_doubles(const void* a, const void* b) {
  const double x = *(const double*)a;
  const double y = *(const double*)b;
  return (x > y) - (x < y);
}

static double median(double* values, size_t count) {
  qsort(values, count, sizeof *values, compare_doubles);
  return count % 2 ? values[count / 2] : (values[count / 2 - 1] + values[count / 2]) / 2;
}

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: spawn_pairs PAIRS LABEL PROGRAM [ARGUMENT ...]\n");
    return 2;
  }
  const long pairs = strtol(argv[1], NULL, 10);
  if (pairs <= 0) {
    fprintf(stderr, "spawn_pairs: PAIRS must be a positive number\n");
    return 2;
  }
  const char* label = argv[2];
  char* const* command = argv + 3;
  char* true_argv[] = {"/bin/true", NULL};
  g_null_fd = open("/dev/null", O_RDWR);
  if (g_null_fd < 0) {
    perror("spawn_pairs: /dev/null");
    return 2;
  }
  double* command_ns = calloc((size_t)pairs, sizeof(double));
  double* true_ns = calloc((size_t)pairs, sizeof(double));
  double* ratios = calloc((size_t)pairs, sizeof(double));
  if (!command_ns || !true_ns || !ratios) {
    fprintf(stderr, "spawn_pairs: out of memory\n");
    return 2;
  }
  /* A few unrecorded runs first, so that the page cache holds both programs. */
  for (int i = 0; i < 10; ++i) {
    if (timed_run(command) < 0 || timed_run(true_argv) < 0) {
      fprintf(stderr, "spawn_pairs: %s failed (or true did)\n", label);
      return 1;
    }
  }
  for (long i = 0; i < pairs; ++i) {
    double c;
    double t;
    if (i % 2 == 0) {
      c = timed_run(command);
      t = timed_run(true_argv);
    } else {
      t = timed_run(true_argv);
      c = timed_run(command);
    }
    if (c < 0 || t < 0) {
      fprintf(stderr, "spawn_pairs: %s failed (or true did)\n", label);
      return 1;
    }
    command_ns[i] = c;
    true_ns[i] = t;
    ratios[i] = c / t;
  }
  const double median_command = median(command_ns, (size_t)pairs);
  const double median_true = median(true_ns, (size_t)pairs);
  const double median_ratio = median(ratios, (size_t)pairs);
  printf("  %-18s %8.1f us  true %8.1f us  ratio %.2f\n", label, median_command / 1e3,
         median_true / 1e3, median_ratio);
  free(command_ns);
  free(true_ns);
  free(ratios);
  close(g_null_fd);
  return 0;
}
