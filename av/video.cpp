// Sending video: RGB frames converted into the cached I420 image and handed to toxav.
#include "colour.hpp"
#include "toxav_core.hpp"
#include "../module/buffer.hpp"

namespace {

// The image for a frame of this size: the cached one, or a new one replacing it. On failure
// the old image stays and MemoryError is set.
vpx_image_t *send_image(ToxAVCore *self, int width, int height) noexcept
{
    if (self->send_image && self->send_width == width && self->send_height == height)
        return self->send_image;
    VpxImagePtr image{vpx_img_alloc(nullptr, VPX_IMG_FMT_I420, unsigned(width), unsigned(height), 1)};
    if (!image) {
        PyErr_NoMemory();
        return nullptr;
    }
    VpxImagePtr{std::exchange(self->send_image, image.release())};
    self->send_width = width;
    self->send_height = height;
    return self->send_image;
}

}  // namespace

PyObject *ToxAVCore_video_send_frame(PyObject *self, PyObject *args) noexcept
{
    AVCall call{self};
    if (!call)
        return nullptr;
    int friend_number, width, height;
    BufferArg rgb;
    if (!PyArg_ParseTuple(args, "iiiO&", &friend_number, &width, &height, BufferArg::with_format, &rgb))
        return nullptr;
    if (!rgb.bytes_items())
        return PyErr_Format(PyExc_TypeError, "rgb must be a buffer of bytes (format 'B', 'b' or 'c'), not format '%s'",
                            rgb.format());
    // Chroma pairs the columns of each row; toxav takes 16-bit sizes.
    if (width < 2 || width > 65534 || width % 2) {
        PyErr_Format(PyExc_ValueError, "video frame width must be even and from 2 to 65534, not %d", width);
        return nullptr;
    }
    if (height < 1 || height > 65535) {
        PyErr_Format(PyExc_ValueError, "video frame height must be from 1 to 65535, not %d", height);
        return nullptr;
    }
    const long long needed = 3ll * width * height;
    if (Py_ssize_t(rgb.size()) < needed) {
        PyErr_Format(PyExc_ValueError, "rgb holds %zd bytes, but a %dx%d frame needs %lld", Py_ssize_t(rgb.size()), width,
                     height, needed);
        return nullptr;
    }
    vpx_image_t *image = send_image(call.self(), width, height);
    if (!image)
        return nullptr;
    Toxav_Err_Send_Frame err = TOXAV_ERR_SEND_FRAME_OK;
    bool ok;
    {
        // Conversion and encoding touch no Python object; the instance stays held (no other
        // thread reaches the image), and so does the buffer.
        GilRelease unlocked;
        rgb_to_i420(rgb.data(), uint32_t(width), uint32_t(height),
                    image->planes[VPX_PLANE_Y], image->stride[VPX_PLANE_Y], image->planes[VPX_PLANE_U],
                    image->stride[VPX_PLANE_U], image->planes[VPX_PLANE_V], image->stride[VPX_PLANE_V]);
        ok = toxav_video_send_frame(call.av(), static_cast<uint32_t>(friend_number), static_cast<uint16_t>(width),
                                    static_cast<uint16_t>(height), image->planes[VPX_PLANE_Y],
                                    image->planes[VPX_PLANE_U], image->planes[VPX_PLANE_V], &err);
    }
    if (!ok)
        return op_failed("toxav video send frame error: %d", err);
    Py_RETURN_TRUE;
}
