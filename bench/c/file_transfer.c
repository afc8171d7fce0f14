/* Baseline: one file sent between two toxcore nodes in one process, both iterated in a tight
 * loop, chunks served from and stored into memory. A first transfer of WARMUP_MB warms the
 * connection up; the second, of SIZE_MB, is timed. Prints "MB/s <rate>".
 * usage: file_transfer HOST PORT KEY SIZE_MB WARMUP_MB FIRST_PORT */
#include "pair.h"

/* Times an in-memory file transfer between two nodes driven by one thread. main fills source,
   links the nodes and calls transfer, whose loop iterates both; the callbacks run inside those
   tox_iterate calls, copying from source on one side and into target on the other. They share
   these statics, so transfers must run one after another, and both buffers must hold the longest
   one. */
static uint8_t *source, *target;
static uint64_t size;
static int done;

static void on_chunk_request(Tox *tox, uint32_t friend_number, uint32_t file_number, uint64_t position,
                             size_t length, void *user_data)
{
    (void)user_data;
    /* A zero-length request is toxcore's notice that the transfer has ended, so there is nothing
       to send. */
    if (length && !tox_file_send_chunk(tox, friend_number, file_number, position, source + position, length, NULL)) {
        fprintf(stderr, "tox_file_send_chunk failed at %llu\n", (unsigned long long)position);
        exit(1);
    }
}

static void on_recv(Tox *tox, uint32_t friend_number, uint32_t file_number, uint32_t kind, uint64_t file_size,
                    const uint8_t *filename, size_t filename_length, void *user_data)
{
    (void)kind, (void)file_size, (void)filename, (void)filename_length, (void)user_data;
    /* An incoming file stays paused until the receiver resumes it; without this no chunk would be
       requested. */
    tox_file_control(tox, friend_number, file_number, TOX_FILE_CONTROL_RESUME, NULL);
}

static void on_recv_chunk(Tox *tox, uint32_t friend_number, uint32_t file_number, uint64_t position,
                          const uint8_t *data, size_t length, void *user_data)
{
    (void)tox, (void)friend_number, (void)file_number, (void)user_data;
    /* The last call carries no data and only marks the end, which releases the loop in transfer. */
    if (data == NULL)
        done = 1;
    else
        memcpy(target + position, data, length);
}

/* Sends the first `length` bytes of the source from a to b; returns the seconds it took. */
static double transfer(Tox *a, Tox *b, uint32_t friend_b, uint64_t length, int *ids)
{
    /* The text is exactly 32 characters and fills the array with no terminating zero, which C
       permits. */
    static const uint8_t file_id[TOX_FILE_ID_LENGTH] = "drellum benchmark file id 000000";
    size = length;
    done = 0;
    /* Both transfers send the same leading bytes, so leftovers from the warm-up could otherwise
       satisfy the memcmp below. */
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
    /* Read before the comparison, so checking the data does not count as transfer time. */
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
    parse_key(argv[3], key);
    uint64_t length = (uint64_t)atoi(argv[4]) << 20, warmup = (uint64_t)atoi(argv[5]) << 20;
    uint16_t first = (uint16_t)atoi(argv[6]);
    source = malloc(length > warmup ? length : warmup);
    target = malloc(length > warmup ? length : warmup);
    /* Xorshift needs a nonzero seed, since zero would stay zero; a fixed one gives the same bytes
       every run. */
    uint64_t state = 88172645463325252ull;
    for (uint64_t i = 0; i < (length > warmup ? length : warmup); ++i) {
        state ^= state << 13, state ^= state >> 7, state ^= state << 17;
        source[i] = (uint8_t)state;
    }
    Tox *a = make_node(first, argv[1], (uint16_t)atoi(argv[2]), key);
    Tox *b = make_node(first + 1, argv[1], (uint16_t)atoi(argv[2]), key);
    tox_callback_file_chunk_request(a, on_chunk_request);
    tox_callback_file_recv(b, on_recv);
    tox_callback_file_recv_chunk(b, on_recv_chunk);
    int ids[2] = {0, 1};
    uint32_t friend_b = befriend_pair(a, b, ids);
    if (warmup)
        transfer(a, b, friend_b, warmup, ids);
    double seconds = transfer(a, b, friend_b, length, ids);
    fprintf(stderr, "friend connection %d\n", (int)tox_friend_get_connection_status(a, friend_b, NULL));
    /* Sizes are given in units of 2^20 bytes but the rate is in 10^6: SIZE_MB 100 is 104857600
       bytes, so 2 seconds prints 52.43. */
    printf("MB/s %.2f\n", length / 1e6 / seconds);
    tox_kill(a);
    tox_kill(b);
    free(source);
    free(target);
    return 0;
}
