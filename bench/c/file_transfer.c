/* Baseline: one file sent between two toxcore nodes in one process, both iterated in a tight
 * loop, chunks served from and stored into memory. A first transfer of WARMUP_MB warms the
 * connection up; the second, of SIZE_MB, is timed. Prints "MB/s <rate>".
 * usage: file_transfer HOST PORT KEY SIZE_MB WARMUP_MB FIRST_PORT */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <tox/tox.h>

static uint8_t *source, *target;
static uint64_t size;
static int connected[2], done;

static void on_connection(Tox *tox, uint32_t friend_number, Tox_Connection status, void *user_data)
{
    (void)tox, (void)friend_number;
    connected[*(int *)user_data] = status != TOX_CONNECTION_NONE;
}

static void on_chunk_request(Tox *tox, uint32_t friend_number, uint32_t file_number, uint64_t position,
                             size_t length, void *user_data)
{
    (void)user_data;
    if (length && !tox_file_send_chunk(tox, friend_number, file_number, position, source + position, length, NULL)) {
        fprintf(stderr, "tox_file_send_chunk failed at %llu\n", (unsigned long long)position);
        exit(1);
    }
}

static void on_recv(Tox *tox, uint32_t friend_number, uint32_t file_number, uint32_t kind, uint64_t file_size,
                    const uint8_t *filename, size_t filename_length, void *user_data)
{
    (void)kind, (void)file_size, (void)filename, (void)filename_length, (void)user_data;
    tox_file_control(tox, friend_number, file_number, TOX_FILE_CONTROL_RESUME, NULL);
}

static void on_recv_chunk(Tox *tox, uint32_t friend_number, uint32_t file_number, uint64_t position,
                          const uint8_t *data, size_t length, void *user_data)
{
    (void)tox, (void)friend_number, (void)file_number, (void)user_data;
    if (data == NULL)
        done = 1;
    else
        memcpy(target + position, data, length);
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
    tox_callback_friend_connection_status(tox, on_connection);
    tox_callback_file_chunk_request(tox, on_chunk_request);
    tox_callback_file_recv(tox, on_recv);
    tox_callback_file_recv_chunk(tox, on_recv_chunk);
    return tox;
}

/* Sends the first `length` bytes of the source from a to b; returns the seconds it took. */
static double transfer(Tox *a, Tox *b, uint32_t friend_b, uint64_t length, int *ids)
{
    static const uint8_t file_id[TOX_FILE_ID_LENGTH] = "drellum benchmark file id 000000";
    size = length;
    done = 0;
    memset(target, 0, length);
    double start = now();
    if (tox_file_send(a, friend_b, TOX_FILE_KIND_DATA, length, file_id, (const uint8_t *)"bench.bin", 9, NULL) ==
        UINT32_MAX) {
        fprintf(stderr, "tox_file_send failed\n");
        exit(1);
    }
    double deadline = start + 300;
    while (!done) {
        tox_iterate(a, &ids[0]);
        tox_iterate(b, &ids[1]);
        if (now() > deadline) {
            fprintf(stderr, "the file did not arrive\n");
            exit(1);
        }
    }
    double seconds = now() - start;
    if (memcmp(source, target, length) != 0) {
        fprintf(stderr, "the received file differs\n");
        exit(1);
    }
    return seconds;
}

int main(int argc, char **argv)
{
    if (argc != 7) {
        fprintf(stderr, "usage: %s HOST PORT KEY SIZE_MB WARMUP_MB FIRST_PORT\n", argv[0]);
        return 2;
    }
    uint8_t key[TOX_PUBLIC_KEY_SIZE];
    for (int i = 0; i < TOX_PUBLIC_KEY_SIZE; ++i)
        sscanf(argv[3] + 2 * i, "%2hhx", &key[i]);
    uint64_t length = (uint64_t)atoi(argv[4]) << 20, warmup = (uint64_t)atoi(argv[5]) << 20;
    uint16_t first = (uint16_t)atoi(argv[6]);
    source = malloc(length > warmup ? length : warmup);
    target = malloc(length > warmup ? length : warmup);
    uint64_t state = 88172645463325252ull;
    for (uint64_t i = 0; i < (length > warmup ? length : warmup); ++i) {
        state ^= state << 13, state ^= state >> 7, state ^= state << 17;
        source[i] = (uint8_t)state;
    }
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
    if (warmup)
        transfer(a, b, friend_b, warmup, ids);
    double seconds = transfer(a, b, friend_b, length, ids);
    fprintf(stderr, "friend connection %d\n", (int)tox_friend_get_connection_status(a, friend_b, NULL));
    printf("MB/s %.2f\n", length / 1e6 / seconds);
    tox_kill(a);
    tox_kill(b);
    free(source);
    free(target);
    return 0;
}
