// Custom packets to friends, lossy and lossless.
#include "tox_core.hpp"
#include "../module/buffer.hpp"

#include <iterator>

// Sends one custom packet to a friend and turns a refusal by toxcore into a Python exception. The
// two Python methods differ only in the toxcore function and the wording they pass to send_packet,
// which takes the guard, parses the arguments, makes the call and picks the reason text. Nothing
// is kept between calls.
static_assert(TOX_MAX_CUSTOM_PACKET_SIZE == 1373);

namespace {

using SendPacket = bool(Tox *, uint32_t, const uint8_t *, size_t, Tox_Err_Friend_Custom_Packet *);

// toxcore's reasons by error code; the first byte's range depends on the kind of packet.
constexpr const char *packet_reasons[] = {
    nullptr,
    "the packet is empty",
    "no such friend",
    "the friend is not connected",
    nullptr,
    "the packet is empty",
    "the packet is longer than 1373 bytes",
    "the send queue is full",
};
// The table is indexed by the error code itself, so it must end exactly at SENDQ; a toxcore header
// that renumbers that code stops the build here.
static_assert(std::size(packet_reasons) == TOX_ERR_FRIEND_CUSTOM_PACKET_SENDQ + 1);

// friend_send_lossy_packet and friend_send_lossless_packet differ in the call and their words.
PyObject *send_packet(PyObject *self, PyObject *args, SendPacket *send, const char *kind,
                      const char *first_byte) noexcept
{
    CoreCall call{self};
    if (!call)
        return nullptr;
    int friend_number;
    BufferArg data;
    if (!PyArg_ParseTuple(args, "iy*", &friend_number, data.view()))
        return nullptr;
    Tox_Err_Friend_Custom_Packet err = TOX_ERR_FRIEND_CUSTOM_PACKET_OK;
    if (send(call.tox(), uint32_t(friend_number), data.data(), data.size(), &err))
        Py_RETURN_NONE;
    // INVALID has no text in the table because the allowed first byte differs by kind. Code 7
    // gives "the send queue is full"; a code of 8 or more fails the bounds test and gives "unknown
    // error".
    const char *reason = err == TOX_ERR_FRIEND_CUSTOM_PACKET_INVALID ? first_byte
                         : size_t(err) < std::size(packet_reasons) && packet_reasons[err] ? packet_reasons[err]
                                                                                          : "unknown error";
    return op_failed_code(err, "failed to send %s packet: %s", kind, reason);
}

}  // namespace

PyObject *ToxCore_friend_send_lossy_packet(PyObject *self, PyObject *args) noexcept
{
    return send_packet(self, args, tox_friend_send_lossy_packet, "lossy",
                       "its first byte must be from 192 to 254");
}

PyObject *ToxCore_friend_send_lossless_packet(PyObject *self, PyObject *args) noexcept
{
    return send_packet(self, args, tox_friend_send_lossless_packet, "lossless",
                       "its first byte must be 69 or from 160 to 191");
}
