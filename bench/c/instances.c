/* Baseline: COUNT idle toxcore instances in one process, each on a port of its own from
 * FIRST_PORT on (IPv4, UDP, LAN discovery off). Prints the resident size per instance (KiB,
 * after all are made, against before the first), the construction time per instance (ms) and
 * the CPU time per iterate of an idle instance (µs), iterating all of them in turn ROUNDS times,
 * a pass every 50 ms (toxcore's own interval for an idle instance):
 * "kib/instance <k> ms/construction <ms> us/iterate <us>".
 * usage: instances COUNT ROUNDS FIRST_PORT */
#include <tox/tox.h>

#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#define PASS 0.05

static double now(clockid_t clock)
{
    struct timespec ts;
    clock_gettime(clock, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

static double rss_kib(void)
{
    long pages = 0, resident = 0;
    FILE *f = fopen("/proc/self/statm", "r");
    if (!f || fscanf(f, "%ld %ld", &pages, &resident) != 2)
        exit(1);
    fclose(f);
    return resident * (sysconf(_SC_PAGESIZE) / 1024.0);
}

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: %s COUNT ROUNDS FIRST_PORT\n", argv[0]);
        return 2;
    }
    int count = atoi(argv[1]), rounds = atoi(argv[2]), first = atoi(argv[3]);
    Tox **nodes = calloc((size_t)count, sizeof *nodes);
    if (!nodes)
        return 1;
    double before = rss_kib(), start = now(CLOCK_MONOTONIC);
    for (int i = 0; i < count; ++i) {
        struct Tox_Options *opts = tox_options_new(NULL);
        tox_options_set_ipv6_enabled(opts, false);
        tox_options_set_local_discovery_enabled(opts, false);
        tox_options_set_start_port(opts, (uint16_t)(first + i));
        tox_options_set_end_port(opts, (uint16_t)(first + i));
        Tox_Err_New err;
        nodes[i] = tox_new(opts, &err);
        tox_options_free(opts);
        if (!nodes[i]) {
            fprintf(stderr, "tox_new failed: %d\n", err);
            return 1;
        }
    }
    double made = now(CLOCK_MONOTONIC), after = rss_kib();
    double cpu = now(CLOCK_PROCESS_CPUTIME_ID), next = now(CLOCK_MONOTONIC);
    for (int r = 0; r < rounds; ++r) {
        for (int i = 0; i < count; ++i)
            tox_iterate(nodes[i], NULL);
        next += PASS;
        double wait = next - now(CLOCK_MONOTONIC);
        if (wait > 0)
            nanosleep(&(struct timespec){0, (long)(wait * 1e9)}, NULL);
    }
    cpu = now(CLOCK_PROCESS_CPUTIME_ID) - cpu;
    printf("kib/instance %.1f ms/construction %.3f us/iterate %.2f\n", (after - before) / count,
           (made - start) * 1e3 / count, cpu * 1e6 / ((double)rounds * count));
    for (int i = 0; i < count; ++i)
        tox_kill(nodes[i]);
    free(nodes);
    return 0;
}
