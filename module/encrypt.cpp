// Encrypted profiles: toxcore's passphrase encryption of save data (or any bytes).
#include "buffer.hpp"
#include "functions.hpp"

#include <iterator>

static_assert(TOX_PASS_SALT_LENGTH == 32 && TOX_PASS_ENCRYPTION_EXTRA_LENGTH == 80);

namespace {

// toxcore's reasons, by error code. A wrong passphrase and damaged data are told apart where
// toxcore can: only the authentication of the content cannot say which of the two it was.
constexpr const char *encryption_reasons[] = {
    nullptr,
    "the data is empty",
    "key derivation failed (out of memory)",
    "toxcore could not encrypt the data",
};
static_assert(std::size(encryption_reasons) == TOX_ERR_ENCRYPTION_FAILED + 1);

constexpr const char *decryption_reasons[] = {
    nullptr,
    "the data is empty",
    "the data is too short to be encrypted data (damaged, or not encrypted)",
    "the data is not in toxcore's encrypted format (damaged, or not encrypted)",
    "key derivation failed (out of memory)",
    "wrong passphrase (or the encrypted data was altered)",
};
static_assert(std::size(decryption_reasons) == TOX_ERR_DECRYPTION_FAILED + 1);

}  // namespace

PyObject *encryption_failed(Tox_Err_Encryption err) noexcept
{
    return op_failed_code(err, "encryption failed: %s", error_text(encryption_reasons, err));
}

PyObject *decryption_failed(Tox_Err_Decryption err) noexcept
{
    return op_failed_code(err, "decryption failed: %s", error_text(decryption_reasons, err));
}

bool check_encrypted_length(size_t size) noexcept
{
    // toxcore refuses this itself; checked first so that no output size goes negative.
    if (size > TOX_PASS_ENCRYPTION_EXTRA_LENGTH)
        return true;
    decryption_failed(TOX_ERR_DECRYPTION_INVALID_LENGTH);
    return false;
}

PyObject *module_pass_encrypt(PyObject *, PyObject *args) noexcept
{
    BufferArg data, passphrase;
    if (!PyArg_ParseTuple(args, "y*s*:pass_encrypt", data.view(), passphrase.view()))
        return nullptr;
    return crypt_to_bytes<Tox_Err_Encryption>(
        data.size() + TOX_PASS_ENCRYPTION_EXTRA_LENGTH, true,
        [&](uint8_t *out, Tox_Err_Encryption *err) {
            return tox_pass_encrypt(data.data(), data.size(), passphrase.data(), passphrase.size(), out, err);
        },
        encryption_failed);
}

PyObject *module_pass_decrypt(PyObject *, PyObject *args) noexcept
{
    BufferArg data, passphrase;
    if (!PyArg_ParseTuple(args, "y*s*:pass_decrypt", data.view(), passphrase.view()))
        return nullptr;
    if (!check_encrypted_length(data.size()))
        return nullptr;
    return crypt_to_bytes<Tox_Err_Decryption>(
        data.size() - TOX_PASS_ENCRYPTION_EXTRA_LENGTH, true,
        [&](uint8_t *out, Tox_Err_Decryption *err) {
            return tox_pass_decrypt(data.data(), data.size(), passphrase.data(), passphrase.size(), out, err);
        },
        decryption_failed);
}

PyObject *module_is_data_encrypted(PyObject *, PyObject *args) noexcept
{
    BufferArg data;
    if (!PyArg_ParseTuple(args, "y*:is_data_encrypted", data.view()))
        return nullptr;
    // toxcore reads the magic number without knowing the length: only data long enough to be
    // encrypted is looked at.
    return PyBool_FromLong(data.size() > TOX_PASS_ENCRYPTION_EXTRA_LENGTH && tox_is_data_encrypted(data.data()));
}

PyObject *module_get_salt(PyObject *, PyObject *args) noexcept
{
    BufferArg data;
    if (!PyArg_ParseTuple(args, "y*:get_salt", data.view()))
        return nullptr;
    if (data.size() <= TOX_PASS_ENCRYPTION_EXTRA_LENGTH)
        return op_failed("failed to get salt: the data is too short to be encrypted data (damaged, or not encrypted)");
    uint8_t salt[TOX_PASS_SALT_LENGTH];
    Tox_Err_Get_Salt err = TOX_ERR_GET_SALT_OK;
    if (!tox_get_salt(data.data(), salt, &err))
        return op_failed_code(err, "failed to get salt: the data is not in toxcore's encrypted format "
                                   "(damaged, or not encrypted)");
    return PyBytes_FromStringAndSize(chars(salt), sizeof salt);
}
