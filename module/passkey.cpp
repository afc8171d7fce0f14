// PassKey: a key derived once from a passphrase and a salt, for encrypting profiles often.
#include "buffer.hpp"
#include "functions.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace {

using PassKeyPtr = std::unique_ptr<Tox_Pass_Key, FreeWith<tox_pass_key_free>>;

// PassKey_new sets key and salt together and nothing changes them afterwards, so decrypt can rely
// on the stored salt being the one behind the key.
struct PassKey {
    // Has to stay the first member, since the casts between PyObject * and PassKey * depend on it.
    PyObject_HEAD
    Tox_Pass_Key *key;                   // owned
    uint8_t salt[TOX_PASS_SALT_LENGTH];  // the salt it was derived with
};

inline PassKey *as_pass_key(PyObject *obj) noexcept { return reinterpret_cast<PassKey *>(obj); }

// A fresh random salt from the kernel's generator; false with OSError set.
bool random_salt(uint8_t *salt) noexcept
{
    size_t got = 0;
    // getrandom may deliver fewer bytes than asked for, so the loop requests the rest: after 20 of
    // 32 bytes it asks for 12 more at salt + 20.
    while (got < TOX_PASS_SALT_LENGTH) {
        ssize_t n = getrandom(salt + got, TOX_PASS_SALT_LENGTH - got, 0);
        if (n < 0 && errno != EINTR) {
            PyErr_SetFromErrno(PyExc_OSError);
            return false;
        }
        // An interrupted call returns -1, which must count as 0 bytes: added as a size_t it would
        // move got backwards.
        got += n > 0 ? size_t(n) : 0;
    }
    return true;
}

// Settles the salt, derives the key and only then allocates the object, so no PassKey exists
// without a key.
PyObject *PassKey_new(PyTypeObject *type, PyObject *args, PyObject *kwds) noexcept
{
    static const char *keywords[] = {"passphrase", "salt", nullptr};
    BufferArg passphrase;
    PyObject *salt_arg = Py_None;
    // s* encodes a str as UTF-8 and takes bytes-like objects as they are, so a passphrase gives
    // the same key as text or as its UTF-8 bytes.
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "s*|O:PassKey", const_cast<char **>(keywords),
                                     passphrase.view(), &salt_arg))
        return nullptr;
    uint8_t salt[TOX_PASS_SALT_LENGTH];
    // An explicit None means the same as leaving the salt out.
    if (salt_arg == Py_None) {
        if (!random_salt(salt))
            return nullptr;
    } else {
        BufferArg given;
        // The memory must be contiguous because memcpy reads it in one run.
        if (PyObject_GetBuffer(salt_arg, given.view(), PyBUF_C_CONTIGUOUS) < 0)
            return nullptr;
        if (given.size() != TOX_PASS_SALT_LENGTH)
            return PyErr_Format(PyExc_ValueError, "a salt is %d bytes, not %zu", TOX_PASS_SALT_LENGTH, given.size());
        std::memcpy(salt, given.data(), sizeof salt);
    }
    PassKeyPtr key;
    Tox_Err_Key_Derivation err = TOX_ERR_KEY_DERIVATION_OK;
    // Deliberately slow (scrypt), and reads only the passphrase's buffer and the salt.
    {
        GilRelease released;
        key.reset(tox_pass_key_derive_with_salt(passphrase.data(), passphrase.size(), salt, &err));
    }
    // Checked after the block because raising an exception needs the interpreter lock back.
    if (!key)
        return op_failed_code(err, "key derivation failed: %s",
                              err == TOX_ERR_KEY_DERIVATION_FAILED ? "out of memory" : "unknown error");
    Ref obj{type->tp_alloc(type, 0)};
    if (!obj)
        return nullptr;
    PassKey *self = as_pass_key(obj.get());
    // Until this point the unique_ptr owns the key, so a failed tp_alloc above still frees it.
    self->key = key.release();
    std::memcpy(self->salt, salt, sizeof salt);
    return obj.release();
}

void PassKey_dealloc(PyObject *obj) noexcept
{
    // The temporary unique_ptr frees the key at the end of this statement, before tp_free gives
    // back the memory that held the pointer.
    PassKeyPtr{std::exchange(as_pass_key(obj)->key, nullptr)};
    Py_TYPE(obj)->tp_free(obj);
}

PyObject *PassKey_encrypt(PyObject *self, PyObject *args) noexcept
{
    BufferArg data;
    if (!PyArg_ParseTuple(args, "y*:encrypt", data.view()))
        return nullptr;
    const Tox_Pass_Key *key = as_pass_key(self)->key;
    // The lock stays held, as the slow derivation is already done. 100 bytes of data need a
    // 180-byte result.
    return crypt_to_bytes<Tox_Err_Encryption>(
        data.size() + TOX_PASS_ENCRYPTION_EXTRA_LENGTH, false,
        [&](uint8_t *out, Tox_Err_Encryption *err) {
            return tox_pass_key_encrypt(key, data.data(), data.size(), out, err);
        },
        encryption_failed);
}

PyObject *PassKey_decrypt(PyObject *self, PyObject *args) noexcept
{
    BufferArg data;
    if (!PyArg_ParseTuple(args, "y*:decrypt", data.view()))
        return nullptr;
    // Has to come before the subtraction below: with 50 bytes of data, 50 - 80 would wrap around
    // to a huge size_t.
    if (!check_encrypted_length(data.size()))
        return nullptr;
    uint8_t salt[TOX_PASS_SALT_LENGTH];
    // No error value is requested, since any failure here is reported as a bad format.
    if (!tox_get_salt(data.data(), salt, nullptr))
        return decryption_failed(TOX_ERR_DECRYPTION_BAD_FORMAT);
    // toxcore would call this a wrong key: say what is wrong with it.
    if (std::memcmp(salt, as_pass_key(self)->salt, sizeof salt) != 0)
        return op_failed("decryption failed: the data was encrypted with another salt than this key's "
                         "(derive the key with PassKey(passphrase, get_salt(data)))");
    const Tox_Pass_Key *key = as_pass_key(self)->key;
    // The reverse of encrypt: 180 bytes of data give 100 bytes of plain text.
    return crypt_to_bytes<Tox_Err_Decryption>(
        data.size() - TOX_PASS_ENCRYPTION_EXTRA_LENGTH, false,
        [&](uint8_t *out, Tox_Err_Decryption *err) {
            return tox_pass_key_decrypt(key, data.data(), data.size(), out, err);
        },
        decryption_failed);
}

PyObject *PassKey_salt(PyObject *self, void *) noexcept
{
    // Returns a copy, so the caller never holds a pointer into the object.
    return PyBytes_FromStringAndSize(chars(as_pass_key(self)->salt), TOX_PASS_SALT_LENGTH);
}

PyMethodDef pass_key_methods[] = {
    {"encrypt", PassKey_encrypt, METH_VARARGS,
     "encrypt(data)\nEncrypt data with this key: bytes 80 longer, which carry the key's salt."},
    {"decrypt", PassKey_decrypt, METH_VARARGS,
     "decrypt(data)\nDecrypt data that was encrypted with this passphrase and salt."},
    {nullptr, nullptr, 0, nullptr},
};

// The null setter makes salt read-only; assigning to it raises AttributeError.
PyGetSetDef pass_key_getset[] = {
    {"salt", PassKey_salt, nullptr, "The 32-byte salt the key was derived with.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// Without Py_TPFLAGS_BASETYPE, Python code cannot subclass it. All the setup is in tp_new and
// there is no tp_init, so calling __init__ again leaves the key as it is. PyInit_drellum readies
// the type before adding it to the module.
PyTypeObject PassKeyType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "drellum.PassKey",
    .tp_basicsize = sizeof(PassKey),
    .tp_itemsize = 0,
    .tp_dealloc = PassKey_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "PassKey(passphrase, salt=None)\n"
              "An encryption key derived from a passphrase (str or bytes) and a 32-byte salt, random when "
              "none is given. Deriving is slow; encrypting and decrypting with the key is not.",
    .tp_methods = pass_key_methods,
    .tp_getset = pass_key_getset,
    .tp_new = PassKey_new,
};
