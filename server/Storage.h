#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace sorvel::server {

// A storage fault (lost connection, full disk, corrupt file); never a bad request.
class StorageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The storage could not be had in time (every connection taken, a lock held by another writer); the
// request may be tried again shortly.
class StorageBusy : public StorageError {
public:
    using StorageError::StorageError;
};

enum class RowKind { Folder = 0, Item = 1 };

// How an account's password reaches the service: its SHA-256 digest (the original protection), or
// an authentication value derived with Argon2id on the client.
enum class Protection { Legacy = 1, Hardened = 2 };

// A hardened account's derivation as its client chose it: the salt as standard base64 of 16 bytes.
struct KdfParameters {
    std::string salt;
    std::int64_t ops = 0;
    std::int64_t mem = 0;
};

struct AccountRecord {
    std::int64_t id = 0;
    std::string userGuid;
    std::string passwordHash;
    std::string hint;
    Protection protection = Protection::Legacy;
    KdfParameters kdf; // hardened accounts only
    std::int64_t generation = 0;
};

// The account a valid token belongs to, with the revision of its rows and files. A token issued
// before the account's protection last changed has an earlier generation than the account.
struct AccountRef {
    std::int64_t id = 0;
    std::string userGuid;
    std::int64_t revision = 0;
    std::int64_t generation = 0;
    std::int64_t tokenGeneration = 0;
};

// One stored folder or item: its object text and the text of its manifest entry.
struct RowWrite {
    std::string guid;
    std::string body;
    std::string manifestEntry;
};

// Writes the manifest entries into a reply as they are read, so that a large
// account's rows are held once (in the reply), not again in a list of entries.
class ManifestWriter {
public:
    explicit ManifestWriter(std::string& out)
        : out_(out) {
        out_ += R"("classes":[)";
    }
    void add(RowKind kind, std::string_view entry) {
        if (kind == RowKind::Item && !inItems_) {
            out_ += R"(],"items":[)";
            inItems_ = true;
            first_ = true;
        }
        if (!first_)
            out_ += ',';
        out_ += entry;
        first_ = false;
    }
    // Rows come folders first; ends both arrays.
    void finish() {
        if (!inItems_)
            out_ += R"(],"items":[)";
        out_ += ']';
    }

private:
    std::string& out_;
    bool inItems_ = false;
    bool first_ = true;
};

struct StoredFile {
    std::string itemGuid;
    std::string name;
    std::string content;
};

// The switch of a legacy account to hardened protection that beginUpgrade records.
struct PendingUpgrade {
    KdfParameters kdf;
    std::string passwordHash;
};

// A row uploaded for a pending upgrade, kept as sent, with the names of the files its raised
// attachment flags need before the switch may be made.
struct StagedRow {
    RowWrite row;
    std::vector<std::string> neededFiles;
};

enum class StagingResult {
    Stored,
    NoUpgrade, // no pending upgrade of that generation, begun by that token
    NoItem,    // a file for an item that is not staged
};

// What the client says it staged.
struct StagedCounts {
    std::int64_t folders = 0;
    std::int64_t items = 0;
    std::int64_t files = 0;
};

enum class CommitResult {
    Switched,
    NoUpgrade,
    AccountChanged, // the revision moved since the upgrade began; the upgrade was dropped
    Incomplete,     // the staging does not cover the account; it is kept
};

// How long a session token lives: unused for `idleSeconds` or older than `lifetimeSeconds` it is
// refused; an account keeps at most `perAccount`, the least recently used going first.
struct TokenPolicy {
    double idleSeconds = 90 * 86400.0;
    double lifetimeSeconds = 365 * 86400.0;
    int perAccount = 20;
};

// What one account may keep: folder and item rows, attachment files, and their bytes. A write
// that would go past a limit is refused whole with QuotaExceeded.
struct AccountQuota {
    std::int64_t rows = 50000;
    std::int64_t files = 150000;
    std::int64_t fileBytes = 2LL << 30;
};

// Failed attempts recorded under one key (an address or a client).
struct AttemptPolicy {
    int freeFailures = 10;       // failures before throttling starts
    double intervalSeconds = 60; // then one attempt per interval
    double forgetSeconds = 900;  // failures older than this are forgotten
    int maxDoublings = 0;        // each failure past the free ones doubles the interval, this often
};

// Everything the service keeps. Implementations are safe to call from many threads at once and
// keep nothing in memory that another instance on the same database could contradict.
class Storage {
public:
    virtual ~Storage() = default;

    void setQuota(const AccountQuota& quota) { quota_ = quota; }
    const AccountQuota& quota() const { return quota_; }

    // The value kept under the name, `candidate` being kept first when there is none: every
    // instance on the storage gets the same value, whichever of them made it.
    virtual std::string serviceKey(const std::string& name, const std::string& candidate) = 0;

    virtual std::optional<AccountRecord> findAccount(const std::string& emailKey) = 0;
    // False when the address is taken. With `hardened`, the account is made with that protection.
    virtual bool createAccount(const std::string& emailKey, const std::string& userGuid,
                               const std::string& passwordHash, const std::string& hint, double now,
                               const std::optional<KdfParameters>& hardened) = 0;
    // Replaces the token of that device, drops the account's expired tokens and then the least
    // recently used ones beyond the policy's count. The token is of the account's generation that
    // the password was checked against.
    virtual void putToken(std::int64_t accountId, const std::string& deviceId, const std::string& tokenHash,
                          const std::string& clientAddress, double now, const TokenPolicy& policy,
                          std::int64_t generation) = 0;
    // Whether a token of the account still held was issued to the client address since `since`.
    virtual bool signedInFrom(std::int64_t accountId, const std::string& clientAddress, double since) = 0;
    // The account of a token that has not expired; its last use is moved to `now` (at most once
    // an hour, so that reads stay reads).
    virtual std::optional<AccountRef> accountForToken(const std::string& emailKey,
                                                      const std::string& tokenHash, double now,
                                                      const TokenPolicy& policy) = 0;
    // False when the account had no such token.
    virtual bool revokeToken(std::int64_t accountId, const std::string& tokenHash) = 0;
    // Every token of the address; the number revoked.
    virtual int revokeTokens(const std::string& emailKey) = 0;

    // Makes the row to store for rows[index] from the body stored under its GUID (nullptr for a new
    // row; an earlier row of the same upload counts as stored).
    using RowMerge = std::function<RowWrite(std::size_t index, const std::string* storedBody)>;

    // Stores all rows or none, and advances the account's revision. With `merge`, each row is
    // rewritten against the stored one inside the same transaction; without it, stored as given.
    virtual void putRows(std::int64_t accountId, RowKind kind, const std::vector<RowWrite>& rows,
                         const RowMerge& merge) = 0;
    // Bodies of the stored rows among the GUIDs, in the order asked for; unknown GUIDs are skipped.
    virtual std::vector<std::string> getRows(std::int64_t accountId, RowKind kind,
                                             const std::vector<std::string>& guids) = 0;
    // Manifest entries of every row from one consistent snapshot, folders then
    // items, each ordered by GUID, written into out; returns the revision.
    virtual std::int64_t manifest(std::int64_t accountId, ManifestWriter& out) = 0;

    // Stores the file and rewrites the item row with `update` in one transaction; false (nothing
    // written) when the account has no such item.
    virtual bool putFile(std::int64_t accountId, const StoredFile& file,
                         const std::function<RowWrite(const std::string& body)>& update) = 0;
    virtual std::optional<std::string> getFile(const std::string& userGuid, const std::string& name) = 0;

    // The switch of a legacy account to hardened protection; each call is one transaction, ordered
    // with the account's other writes. beginUpgrade replaces any pending upgrade of the account and
    // its staging with one of the account's generation + 1, based on its current revision and owned
    // by the token, and returns that generation; nothing when the account is not legacy. Only that
    // token may stage for it and commit it. The staged rows and files are kept apart from the live
    // ones, within the account's quota, and leave the revision as it is. commitUpgrade makes them
    // the account's, with the upgrade's protection and hash, and moves the token to the new
    // generation.
    virtual std::optional<std::int64_t> beginUpgrade(std::int64_t accountId, const std::string& tokenHash,
                                                     const PendingUpgrade& upgrade, double now) = 0;
    virtual StagingResult stageRows(std::int64_t accountId, const std::string& tokenHash,
                                    std::int64_t generation, RowKind kind,
                                    const std::vector<StagedRow>& rows) = 0;
    virtual StagingResult stageFile(std::int64_t accountId, const std::string& tokenHash,
                                    std::int64_t generation, const StoredFile& file) = 0;
    virtual CommitResult commitUpgrade(std::int64_t accountId, const std::string& tokenHash,
                                       std::int64_t generation, const StagedCounts& expected) = 0;

    // Rate limiting: whether an attempt under the key may go ahead now (claiming the one attempt per
    // interval once throttled), recording a failure, and forgetting the key's failures.
    virtual bool claimAttempt(const std::string& key, double now, const AttemptPolicy& policy) = 0;
    virtual void recordFailure(const std::string& key, double now, const AttemptPolicy& policy) = 0;
    virtual void clearFailures(const std::string& key) = 0;

protected:
    // Throws QuotaExceeded when a count is past its limit.
    void checkQuota(std::int64_t rows, std::int64_t files, std::int64_t fileBytes) const;

private:
    AccountQuota quota_;
};

// Last uses closer together than this are not written back.
double tokenTouchInterval(const TokenPolicy& policy);

// "sqlite:PATH" or "postgresql://..." / "postgres://...".
std::unique_ptr<Storage> openStorage(const std::string& location, int connections);

} // namespace sorvel::server
