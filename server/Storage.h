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

struct AccountRecord {
    std::int64_t id = 0;
    std::string userGuid;
    std::string passwordHash;
    std::string hint;
};

// The account a valid token belongs to, with the revision of its rows and files.
struct AccountRef {
    std::int64_t id = 0;
    std::string userGuid;
    std::int64_t revision = 0;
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

    virtual std::optional<AccountRecord> findAccount(const std::string& emailKey) = 0;
    // False when the address is taken.
    virtual bool createAccount(const std::string& emailKey, const std::string& userGuid,
                               const std::string& passwordHash, const std::string& hint, double now) = 0;
    // Replaces the token of that device, drops the account's expired tokens and then the least
    // recently used ones beyond the policy's count.
    virtual void putToken(std::int64_t accountId, const std::string& deviceId, const std::string& tokenHash,
                          const std::string& clientAddress, double now, const TokenPolicy& policy) = 0;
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
