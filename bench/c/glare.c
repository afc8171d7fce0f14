/* Reproduction: two friends call each other at the same moment (glare), then a hangs up.
 * Prints one line per step: what each side saw and what toxav answered, then "survived" when
 * the process got through; on toxcore 0.2.18 to 0.2.22 as Debian builds them the hang-up reads
 * freed memory inside toxav_call_control and usually dies there.
 * usage: glare HOST PORT KEY FIRST_PORT */
#include "pair.h"

#include <tox/toxav.h>

struct side {
    ToxAV *av;
    int calls;        /* on_call events seen */
    int states;       /* on_call_state events seen */
    uint32_t state;   /* the last state reported */
};

static void on_call(ToxAV *av, uint32_t friend_number, bool audio, bool video, void *user_data)
{
    (void)av, (void)friend_number, (void)audio, (void)video;
    ++((struct side *)user_data)->calls;
}

static void on_call_state(ToxAV *av, uint32_t friend_number, uint32_t state, void *user_data)
{
    (void)av, (void)friend_number;
    struct side *s = user_data;
    ++s->states;
    s->state = state;
}

/* toxav answers only with a receive handler registered (its codecs need one). */
static void on_audio(ToxAV *av, uint32_t friend_number, const int16_t *pcm, size_t samples, uint8_t channels,
                     uint32_t rate, void *user_data)
{
    (void)av, (void)friend_number, (void)pcm, (void)samples, (void)channels, (void)rate, (void)user_data;
}

static void spin(Tox *a, Tox *b, struct side *sa, struct side *sb, int *ids, double seconds)
{
    double end = now() + seconds;
    while (now() < end) {
        tox_iterate(a, &ids[0]);
        tox_iterate(b, &ids[1]);
        toxav_iterate(sa->av);
        toxav_iterate(sb->av);
        struct timespec pause = {0, 1000000};
        nanosleep(&pause, NULL);
    }
}

static void report(const char *step, const struct side *sa, const struct side *sb)
{
    printf("%s: a calls=%d states=%d last=%u; b calls=%d states=%d last=%u\n", step, sa->calls, sa->states,
           sa->state, sb->calls, sb->states, sb->state);
    fflush(stdout);
}

int main(int argc, char **argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: %s HOST PORT KEY FIRST_PORT\n", argv[0]);
        return 2;
    }
    setvbuf(stdout, NULL, _IOLBF, 0);
    uint8_t key[TOX_PUBLIC_KEY_SIZE];
    parse_key(argv[3], key);
    uint16_t first = (uint16_t)atoi(argv[4]);
    Tox *a = make_node(first, argv[1], (uint16_t)atoi(argv[2]), key);
    Tox *b = make_node(first + 1, argv[1], (uint16_t)atoi(argv[2]), key);
    int ids[2] = {0, 1};
    uint32_t friend_b = befriend_pair(a, b, ids);
    uint32_t friend_a = 0;
    struct side sa = {toxav_new(a, NULL), 0, 0, 0}, sb = {toxav_new(b, NULL), 0, 0, 0};
    if (!sa.av || !sb.av) {
        fprintf(stderr, "toxav_new failed\n");
        return 1;
    }
    for (struct side *s = &sa; s; s = s == &sa ? &sb : NULL) {
        toxav_callback_call(s->av, on_call, s);
        toxav_callback_call_state(s->av, on_call_state, s);
        toxav_callback_audio_receive_frame(s->av, on_audio, s);
    }
    printf("connected\n");

    /* Both call before either iterates: each INIT reaches a call that is still ringing. */
    Toxav_Err_Call err_a, err_b;
    bool ok_a = toxav_call(sa.av, friend_b, 48, 0, &err_a);
    bool ok_b = toxav_call(sb.av, friend_a, 48, 0, &err_b);
    printf("call: a %d (error %d), b %d (error %d)\n", ok_a, err_a, ok_b, err_b);
    spin(a, b, &sa, &sb, ids, 3);
    report("after glare", &sa, &sb);

    Toxav_Err_Call_Control err_c;
    bool ok_c = toxav_call_control(sa.av, friend_b, TOXAV_CALL_CONTROL_CANCEL, &err_c);
    printf("a hangs up: %d (error %d)\n", ok_c, err_c);
    ok_c = toxav_call_control(sb.av, friend_a, TOXAV_CALL_CONTROL_CANCEL, &err_c);
    printf("b hangs up: %d (error %d)\n", ok_c, err_c);
    spin(a, b, &sa, &sb, ids, 2);
    report("after hang-up", &sa, &sb);

    /* A plain call afterwards: b should ring and, once answered, a should see it start. */
    ok_a = toxav_call(sa.av, friend_b, 48, 0, &err_a);
    printf("call again: a %d (error %d)\n", ok_a, err_a);
    int rang = sb.calls;
    double deadline = now() + 20;
    while (sb.calls == rang && now() < deadline)
        spin(a, b, &sa, &sb, ids, 0.05);
    Toxav_Err_Answer err_ans = TOXAV_ERR_ANSWER_OK;
    bool answered = sb.calls > rang && toxav_answer(sb.av, friend_a, 48, 0, &err_ans);
    int started = sa.states;
    deadline = now() + 20;
    while (answered && sa.states == started && now() < deadline)
        spin(a, b, &sa, &sb, ids, 0.05);
    printf("second call: rang %d, answered %d (error %d), a state %u\n", sb.calls > rang, answered, err_ans,
           sa.states > started ? sa.state : 0);

    toxav_kill(sa.av);
    toxav_kill(sb.av);
    tox_kill(a);
    tox_kill(b);
    printf("survived\n");
    return 0;
}
