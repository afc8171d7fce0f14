// Module-level functions and the PassKey type, added to the module at initialisation.
#pragma once
#include "py.hpp"

#include <tox/toxencryptsave.h>

#include <cstdint>

extern PyMethodDef module_functions[];
extern PyTypeObject PassKeyType;

// encrypt.cpp, shared with PassKey.
// OperationFailedError naming toxcore's reason, with its code.
PyObject *encryption_failed(Tox_Err_Encryption err) noexcept;
PyObject *decryption_failed(Tox_Err_Decryption err) noexcept;
// Encrypted data is longer than its 80-byte header; shorter data is refused as damaged.
bool check_encrypted_length(size_t size) noexcept;

// A new bytes object of `size` bytes that `crypt(out, &err)` fills, or the error `failed` makes
// of err. With `unlocked`, crypt runs without the interpreter lock (key derivation is slow);
// it must then touch no Python object.
template <class Err, class Crypt>
PyObject *crypt_to_bytes(size_t size, bool unlocked, Crypt crypt, PyObject *(*failed)(Err)) noexcept
{
    Ref out{PyBytes_FromStringAndSize(nullptr, Py_ssize_t(size))};
    if (!out)
        return nullptr;
    auto *buffer = reinterpret_cast<uint8_t *>(PyBytes_AS_STRING(out.get()));
    Err err{};
    bool ok;
    if (unlocked) {
        GilRelease released;
        ok = crypt(buffer, &err);
    } else {
        ok = crypt(buffer, &err);
    }
    if (!ok)
        return failed(err);
    return out.release();
}

// encrypt.cpp: the module functions on encrypted data.
PyObject *module_pass_encrypt(PyObject *, PyObject *args) noexcept;
PyObject *module_pass_decrypt(PyObject *, PyObject *args) noexcept;
PyObject *module_is_data_encrypted(PyObject *, PyObject *args) noexcept;
PyObject *module_get_salt(PyObject *, PyObject *args) noexcept;
