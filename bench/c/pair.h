/* Shared by the C baselines: two toxcore nodes in one process, bootstrapped through the same
 * node and made friends, both iterated in a tight loop with ids[0] and ids[1] as user data. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <tox/tox.h>

static int pair_connected[2];

static void pair_on_connection(Tox *tox, uint32_t friend_number, Tox_Connection status, void *user_data)
{
    (void)tox, (void)friend_number;
    pair_connected[*(int *)user_data] = status != TOX_CONNECTION_NONE;
}

static double now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

static void parse_key(const char *hex, uint8_t key[TOX_PUBLIC_KEY_SIZE])
{
    for (int i = 0; i < TOX_PUBLIC_KEY_SIZE; ++i)
        sscanf(hex + 2 * i, "%2hhx", &key[i]);
}

/* A node on UDP `port`, bootstrapped to host:bs_port with `key`. */
static Tox *make_node(uint16_t port, const char *host, uint16_t bs_port, const uint8_t *key)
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
    tox_callback_friend_connection_status(tox, pair_on_connection);
    return tox;
}

/* Makes a and b friends of each other and waits until both are connected; returns b's friend
 * number on a. */
static uint32_t befriend_pair(Tox *a, Tox *b, int *ids)
{
    uint8_t pk[TOX_PUBLIC_KEY_SIZE];
    tox_self_get_public_key(b, pk);
    uint32_t friend_b = tox_friend_add_norequest(a, pk, NULL);
    tox_self_get_public_key(a, pk);
    tox_friend_add_norequest(b, pk, NULL);
    double deadline = now() + 120;
    while (!(pair_connected[0] && pair_connected[1])) {
        tox_iterate(a, &ids[0]);
        tox_iterate(b, &ids[1]);
        if (now() > deadline) {
            fprintf(stderr, "friends did not connect\n");
            exit(1);
        }
    }
    return friend_b;
}
