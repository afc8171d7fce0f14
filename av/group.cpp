// AV group chats: the audio dispatcher of the group chat that __init__ creates.
#include "toxav_core.hpp"
#include "../module/dispatch.hpp"

void add_av_groupchat_cb(void *, uint32_t groupnumber, uint32_t peernumber, const int16_t *pcm, uint32_t samples,
                         uint8_t channels, uint32_t sample_rate, void *user_data)
{
    call_handler_locked(static_cast<PyObject *>(user_data), "on_add_av_groupchat", "iiy#iii", int(groupnumber),
                        int(peernumber), reinterpret_cast<const char *>(pcm),
                        Py_ssize_t(uint32_t(samples * channels * 2u)), int(samples), int(channels), int(sample_rate));
}
