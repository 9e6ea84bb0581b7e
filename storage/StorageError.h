#pragma once

#include <stdexcept>
#include <string>

namespace sorvel::storage {

// Everything the vault storage throws. Messages name what failed and why, and
// never carry a password, digest or decrypted text.
class StorageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Decryption of a value that was not written with this passphrase, or that is
// not cipher text at all.
class CipherError : public StorageError {
public:
    using StorageError::StorageError;
};

// The SQLite engine refused to open a file or to run a statement.
class DatabaseError : public StorageError {
public:
    DatabaseError(const std::string& message, int sqliteCode = 0)
        : StorageError(message)
        , m_code(sqliteCode) {}
    // The extended SQLite result code, 0 when the failure did not come from the engine.
    int sqliteCode() const noexcept { return m_code; }

private:
    int m_code;
};

// An attachment or scratch file could not be read, written or deleted, or a
// name would lead outside its folder.
class FileError : public StorageError {
public:
    using StorageError::StorageError;
};

} // namespace sorvel::storage
