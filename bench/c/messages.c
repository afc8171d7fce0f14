/* Baseline: short friend messages between two toxcore nodes in one process, both iterated in a
 * tight loop, with a bounded number in flight. Prints "messages/s <rate>".
 * usage: messages HOST PORT KEY COUNT WINDOW FIRST_PORT */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <tox/tox.h>

static unsigned received, receipts;
static int connected[2];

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

static void on_connection(Tox *tox, uint32_t friend_number, Tox_Connection status, void *user_data)
{
    (void)tox, (void)friend_number;
    connected[*(int *)user_data] = status != TOX_CONNECTION_NONE;
}

static double now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

static Tox *make(uint16_t port, const char *host, uint16_t bs_port, const uint8_t *key)
{
    struct Tox_Options *opts = tox_options_new(NULL);
    tox_options_set_ipv6_enabled(opts, false);
    tox_options_set_start_port(opts, port);
    tox_options_set_end_port(opts, port);
    Tox *tox = tox_new(opts, NULL);
    tox_options_free(opts);
    if (!tox) {
        fprintf(stderr, "tox_new failed\n");
        exit(1);
    }
    tox_bootstrap(tox, host, bs_port, key, NULL);
    tox_callback_friend_message(tox, on_message);
    tox_callback_friend_read_receipt(tox, on_receipt);
    tox_callback_friend_connection_status(tox, on_connection);
    return tox;
}

int main(int argc, char **argv)
{
    if (argc != 7) {
        fprintf(stderr, "usage: %s HOST PORT KEY COUNT WINDOW FIRST_PORT\n", argv[0]);
        return 2;
    }
    uint8_t key[TOX_PUBLIC_KEY_SIZE];
    for (int i = 0; i < TOX_PUBLIC_KEY_SIZE; ++i)
        sscanf(argv[3] + 2 * i, "%2hhx", &key[i]);
    unsigned count = (unsigned)atoi(argv[4]), window = (unsigned)atoi(argv[5]);
    uint16_t first = (uint16_t)atoi(argv[6]);
    Tox *a = make(first, argv[1], (uint16_t)atoi(argv[2]), key);
    Tox *b = make(first + 1, argv[1], (uint16_t)atoi(argv[2]), key);
    uint8_t pk[TOX_PUBLIC_KEY_SIZE];
    tox_self_get_public_key(b, pk);
    uint32_t friend_b = tox_friend_add_norequest(a, pk, NULL);
    tox_self_get_public_key(a, pk);
    tox_friend_add_norequest(b, pk, NULL);
    int ids[2] = {0, 1};
    double deadline = now() + 120;
    while (!(connected[0] && connected[1])) {
        tox_iterate(a, &ids[0]);
        tox_iterate(b, &ids[1]);
        if (now() > deadline) {
            fprintf(stderr, "friends did not connect\n");
            return 1;
        }
    }
    const uint8_t text[] = "benchmark message";
    unsigned sent = 0;
    double start = now();
    deadline = start + 300;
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
    printf("messages/s %.1f\n", count / (now() - start));
    tox_kill(a);
    tox_kill(b);
    return 0;
}
