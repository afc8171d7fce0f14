/* Baseline: short friend messages between two toxcore nodes in one process, both iterated in a
 * tight loop, with a bounded number in flight. Prints the process's CPU time per message, the
 * rate, and the CPU time split into user space and kernel:
 * "cpu-us/message <us> messages/s <rate> user-us/message <us> kernel-us/message <us>".
 * usage: messages HOST PORT KEY COUNT WINDOW FIRST_PORT */
#include "pair.h"

#include <sys/resource.h>

#ifdef CALLGRIND_MARKS
/* bench/dispatch.py: callgrind counts the timed loop alone. */
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_ZERO_STATS
#define CALLGRIND_DUMP_STATS_AT(name)
#endif

static unsigned received, receipts;

static double cpu_now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

static double seconds(struct timeval tv) { return tv.tv_sec + tv.tv_usec / 1e6; }

static void on_message(Tox *tox, uint32_t friend_number, Tox_Message_Type type, const uint8_t *message,
                       size_t length, void *user_data)
{
    (void)tox, (void)friend_number, (void)type, (void)message, (void)length, (void)user_data;
    ++received;
}

static void on_receipt(Tox *tox, uint32_t friend_number, uint32_t message_id, void *user_data)
{
    (void)tox, (void)friend_number, (void)message_id, (void)user_data;
    ++receipts;
}

int main(int argc, char **argv)
{
    if (argc != 7) {
        fprintf(stderr, "usage: %s HOST PORT KEY COUNT WINDOW FIRST_PORT\n", argv[0]);
        return 2;
    }
    uint8_t key[TOX_PUBLIC_KEY_SIZE];
    parse_key(argv[3], key);
    unsigned count = (unsigned)atoi(argv[4]), window = (unsigned)atoi(argv[5]);
    uint16_t first = (uint16_t)atoi(argv[6]);
    Tox *a = make_node(first, argv[1], (uint16_t)atoi(argv[2]), key);
    Tox *b = make_node(first + 1, argv[1], (uint16_t)atoi(argv[2]), key);
    tox_callback_friend_message(b, on_message);
    tox_callback_friend_read_receipt(a, on_receipt);
    int ids[2] = {0, 1};
    uint32_t friend_b = befriend_pair(a, b, ids);
    const uint8_t text[] = "benchmark message";
    unsigned sent = 0;
    struct rusage before, after;
    getrusage(RUSAGE_SELF, &before);
    double start = now(), cpu_start = cpu_now();
    double deadline = start + 300;
    CALLGRIND_ZERO_STATS;
    while (received < count) {
        while (sent < count && sent - receipts < window) {
            if (!tox_friend_send_message(a, friend_b, TOX_MESSAGE_TYPE_NORMAL, text, sizeof text - 1, NULL))
                break;
            ++sent;
        }
        tox_iterate(a, &ids[0]);
        tox_iterate(b, &ids[1]);
        if (now() > deadline) {
            fprintf(stderr, "only %u of %u messages arrived\n", received, count);
            return 1;
        }
    }
    CALLGRIND_DUMP_STATS_AT("messages");
    double took = now() - start, cpu = cpu_now() - cpu_start;
    getrusage(RUSAGE_SELF, &after);
    printf("cpu-us/message %.2f messages/s %.1f user-us/message %.2f kernel-us/message %.2f\n", cpu * 1e6 / count,
           count / took, (seconds(after.ru_utime) - seconds(before.ru_utime)) * 1e6 / count,
           (seconds(after.ru_stime) - seconds(before.ru_stime)) * 1e6 / count);
    tox_kill(a);
    tox_kill(b);
    return 0;
}
