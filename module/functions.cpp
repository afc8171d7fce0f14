// The module's own functions: toxcore's version and hash, and the encryption of profiles.
#include "buffer.hpp"
#include "functions.hpp"

#include <tox/tox.h>

// The docstring of hash promises 32 bytes and module_hash returns TOX_HASH_LENGTH of them, so a
// header with another length stops the build instead of changing the result.
static_assert(TOX_HASH_LENGTH == 32);

namespace {

PyObject *module_toxcore_version(PyObject *, PyObject *) noexcept
{
    // The k format reads an unsigned long from the variable arguments, while toxcore returns
    // uint32_t; the casts keep the two widths equal where long has 64 bits.
    return Py_BuildValue("(kkk)", static_cast<unsigned long>(tox_version_major()),
                         static_cast<unsigned long>(tox_version_minor()),
                         static_cast<unsigned long>(tox_version_patch()));
}

PyObject *module_hash(PyObject *, PyObject *args) noexcept
{
    BufferArg data;
    // y* takes bytes-like objects but no str, so the caller has to encode text first.
    if (!PyArg_ParseTuple(args, "y*:hash", data.view()))
        return nullptr;
    uint8_t hash[TOX_HASH_LENGTH];
    // tox_hash answers only true or false, so this error has no code or reason to carry.
    if (!tox_hash(hash, data.data(), data.size()))
        return op_failed("failed to hash the data");
    return PyBytes_FromStringAndSize(chars(hash), sizeof hash);
}

}  // namespace

// moduledef points at this table. CPython stops at the all-null entry, so new functions go above
// it.
PyMethodDef module_functions[] = {
    {"toxcore_version", module_toxcore_version, METH_NOARGS,
     "toxcore_version()\nThe (major, minor, patch) version of the loaded toxcore library."},
    {"hash", module_hash, METH_VARARGS,
     "hash(data)\nReturn toxcore's 32-byte hash of data (the file id of an avatar offer)."},
    {"pass_encrypt", module_pass_encrypt, METH_VARARGS,
     "pass_encrypt(data, passphrase)\n"
     "Encrypt data (a profile from get_savedata()) with a passphrase (str or bytes) and a new random salt. "
     "Returns bytes 80 longer. Derives a key each time: to encrypt often, use a PassKey."},
    {"pass_decrypt", module_pass_decrypt, METH_VARARGS,
     "pass_decrypt(data, passphrase)\nDecrypt data encrypted with a passphrase (by pass_encrypt, a PassKey "
     "or another toxcore client)."},
    {"is_data_encrypted", module_is_data_encrypted, METH_VARARGS,
     "is_data_encrypted(data)\nReturn True if data is in toxcore's encrypted format."},
    {"get_salt", module_get_salt, METH_VARARGS,
     "get_salt(data)\nReturn the 32-byte salt of encrypted data, for PassKey(passphrase, salt)."},
    {nullptr, nullptr, 0, nullptr},
};
