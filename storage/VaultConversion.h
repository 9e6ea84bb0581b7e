#pragma once

#include "FieldCipher.h"
#include "QueryResult.h"

#include <QCoroTask>

namespace sorvel::storage {

// Turns a vault of the original protection into a hardened account's: every
// text and file rewritten under the account's value key, bound to its place.
class VaultConversion {
public:
    // Every value of the open vault, its history and its files still in the
    // original form, rewritten under key (a hardened session's): the rows in one
    // transaction with the vault's new check and derivation (and the mark of a
    // pending upgrade dropped), then the history, then the files, then both
    // databases compacted so that no old cipher text stays in their free pages.
    // Values already converted are left alone, so that a conversion cut off part
    // way is finished by running it again.
    static QCoro::Task<void> convertVault(FieldCipher::SharedKey key, QString check, QString kdf);

    // The texts of rows read by SyncStore::foldersByGuid or itemsByGuid, rewritten
    // under key for an upload (whatever their form now).
    static void hardenRows(QueryResult& rows, const FieldCipher::Key& key, bool items);
    // An attachment file's bytes, read from its file in either form, rewritten
    // under key.
    static QByteArray hardenFile(const QByteArray& cipher, const FieldCipher::Key& key,
                                 QLatin1StringView kind, const QString& guid);

    // The local settings of a vault on its way to hardened protection: the
    // derivation of an upgrade whose switch on the service is not known to have
    // committed, and the mark of a switch made on another computer.
    static constexpr const char* PENDING_SETTING = "HardenPending";
    static constexpr const char* CHANGED_SETTING = "ProtectionChanged";
};

} // namespace sorvel::storage
