// The record behind a ToxAV object.
#pragma once
#include "../module/export.hpp"
#include "../module/py.hpp"

#include <tox/toxav.h>
#include <vpx/vpx_image.h>

struct ToxCore;

struct ToxAVCore {
    PyObject_HEAD
    PyObject *core;          // owned: the associated Tox object, NULL before __init__
    ToxAV *av;               // owned: NULL before or after a failed __init__
    int32_t send_width;
    int32_t send_height;
    uint8_t *recv_rgb;       // owned: recv_width * 3 * recv_height bytes
    uint32_t recv_width;
    uint32_t recv_height;
    vpx_image_t *send_image; // owned: I420 of send_width x send_height
};

// Ends the toxav instance (if any) and nulls the field; the object stays usable but
// without instance. Called before its toxcore instance ends.
void end_toxav(ToxAVCore *self) noexcept;
