#include "server/ApiService.h"

#include "protocol/Envelope.h"
#include "protocol/JsonText.h"
#include "protocol/ProtocolError.h"
#include "protocol/SyncMessages.h"
#include "protocol/WireObjects.h"
#include "server/Credentials.h"
#include "server/ServerLog.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace sorvel::server {

using protocol::Json;

namespace {

constexpr size_t MAX_DEVICE_ID = 256;
constexpr size_t MAX_HINT = 1024;
constexpr size_t MAX_GUIDS = 100000;
constexpr size_t MANIFEST_CACHE_BYTES = 64u * 1024u * 1024u;
// A client address that signed in to an account this recently is not stopped by other addresses'
// failures on that account.
constexpr double KNOWN_CLIENT_SECONDS = 30 * 86400.0;
// The Argon2id parameters a hardened account may have; the desktop program accepts no others from
// the service, so that a service cannot talk it down to a cheap derivation.
constexpr std::int64_t MIN_KDF_OPS = 3;
constexpr std::int64_t MAX_KDF_OPS = 10;
constexpr std::int64_t MIN_KDF_MEM = 64LL << 20;
constexpr std::int64_t MAX_KDF_MEM = 1LL << 30;
// The parameters of the made-up answers, the program's defaults.
constexpr std::int64_t DEFAULT_KDF_OPS = 3;
constexpr std::int64_t DEFAULT_KDF_MEM = 256LL << 20;
const std::string UPGRADE_HARDENED = "This account already uses hardened protection.";

double nowSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

const std::string* find(const ApiRequest& request, std::string_view name) {
    for (const auto& [key, value] : request.fields) {
        if (key == name)
            return &value;
    }
    return nullptr;
}

const std::string& require(const ApiRequest& request, std::string_view name) {
    if (const std::string* value = find(request, name))
        return *value;
    throw ApiError(ErrorCode::MissingField,
                   "The request is missing the field \"" + std::string(name) + "\".");
}

ApiError badField(std::string_view name) {
    return ApiError(ErrorCode::BadField, "The field \"" + std::string(name) + "\" is not valid.");
}

bool isLowerHex(std::string_view text, size_t length) {
    if (text.size() != length)
        return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

// Decimal digits, as counts and generations travel.
std::optional<std::int64_t> readInteger(std::string_view text) {
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    return std::stoll(std::string(text));
}

std::int64_t requireInteger(const ApiRequest& request, std::string_view name) {
    const auto value = readInteger(require(request, name));
    if (!value)
        throw badField(name);
    return *value;
}

// Standard base64 of exactly 16 bytes: 22 characters and "==", the last character's low four bits
// unused and zero, so that each salt has one spelling.
bool isSalt(std::string_view text) {
    static constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (text.size() != 24 || text.substr(22) != "==")
        return false;
    for (const char c : text.substr(0, 22)) {
        if (alphabet.find(c) == std::string_view::npos)
            return false;
    }
    return alphabet.find(text[21]) % 16 == 0;
}

// The upgrade an upload stages for ("generation"), none for a live one.
std::optional<std::int64_t> stagingGeneration(const ApiRequest& request) {
    if (!find(request, "generation"))
        return std::nullopt;
    return requireInteger(request, "generation");
}

// "salt", "ops" and "mem" of a hardened account.
KdfParameters requireKdf(const ApiRequest& request) {
    const std::string& salt = require(request, "salt");
    const auto ops = readInteger(require(request, "ops"));
    const auto mem = readInteger(require(request, "mem"));
    if (!isSalt(salt))
        throw badField("salt");
    if (!ops || *ops < MIN_KDF_OPS || *ops > MAX_KDF_OPS)
        throw badField("ops");
    if (!mem || *mem < MIN_KDF_MEM || *mem > MAX_KDF_MEM || *mem % 1024 != 0)
        throw badField("mem");
    return {salt, *ops, *mem};
}

// Whether the request takes the hardened form ("protection" = "2", the only other value there is).
bool hardenedForm(const ApiRequest& request) {
    const std::string* protection = find(request, "protection");
    if (protection && *protection != "2")
        throw badField("protection");
    return protection != nullptr;
}

std::string requireEmailKey(const ApiRequest& request) {
    const auto key = Credentials::emailKey(require(request, "email"));
    if (!key)
        throw ApiError(ErrorCode::BadEmail);
    return *key;
}

std::string successBody(const std::string& dataText) {
    return R"({"error_code":0,"error_message":null,"data":)" + dataText + "}";
}

std::string gzip(const std::string& text) {
    z_stream stream{};
    if (deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("zlib could not start");
    std::string out(deflateBound(&stream, text.size()) + 32, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    if (rc != Z_STREAM_END)
        throw std::runtime_error("zlib could not compress the manifest");
    return out;
}

std::string joinArray(const std::vector<std::string>& parts) {
    size_t size = 2;
    for (const auto& part : parts)
        size += part.size() + 1;
    std::string out;
    out.reserve(size);
    out.push_back('[');
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i)
            out.push_back(',');
        out += parts[i];
    }
    out.push_back(']');
    return out;
}

double stampOf(const Json& stamp) {
    return stamp.is_number() ? stamp.get<double>() : 0.0;
}

// The attachment flags and stamps an item upload may store. A row upload never raises a flag: only
// a file upload does, so that no manifest announces a file the service does not hold (the file
// follows the row and may never arrive). A lowered flag (the attachment was removed) counts only
// when its stamp is not older than the stored one; a computer still waiting for the file sends flag
// 0 with an old stamp and must not make everyone else delete it. A new row starts with no files.
Json withStoredAttachments(Json sent, const std::string* storedBody) {
    const Json stored = storedBody ? Json::parse(*storedBody) : Json();
    for (const auto kind :
         {protocol::Attachment::Image, protocol::Attachment::Audio, protocol::Attachment::Photo}) {
        const std::string flagKey(protocol::attachmentFlagKey(kind));
        const std::string stampKey(protocol::attachmentType(kind));
        const Json storedFlag = storedBody ? stored.at(flagKey) : Json(0);
        const Json storedStamp = storedBody ? stored.at(stampKey) : Json(0.0);
        if (sent.at(flagKey) == 0 && stampOf(sent.at(stampKey)) >= stampOf(storedStamp))
            continue;
        sent[flagKey] = storedFlag;
        sent[stampKey] = storedStamp;
    }
    return sent;
}

} // namespace

ApiService::ApiService(Storage& storage, std::string secret, Json versionData, AttemptPolicy policy)
    : storage_(storage)
    , secret_(std::move(secret))
    , versionData_(std::move(versionData))
    , policy_(policy) {
    // Unknown addresses are checked against this hash so that they take as long as known ones.
    decoyHash_ = Credentials::hashPassword(Credentials::newToken());
    // Made by the first instance to start on the storage, so that all of them make up the same answers.
    const auto key = Credentials::fromHex(storage_.serviceKey("kdf", Credentials::newToken()));
    if (!key || key->size() != 32)
        throw std::runtime_error("The storage holds a malformed service key");
    kdfKey_ = *key;
}

bool ApiService::isOperation(const std::string& operation, bool post) {
    if (post) {
        // "data" also as a form post: its GUID lists can outgrow the 8 KiB request line of a GET.
        // "signOut" came later: older desktop programs never send it, and newer ones take a 404 from
        // an older service as "not supported".
        return operation == "userCreate" || operation == "versionInfo" || operation == "dataClassUpload" ||
               operation == "dataItemUpload" || operation == "dataFileUpload" || operation == "data" ||
               operation == "signOut" || operation == "userUpgradeBegin" || operation == "userUpgradeCommit";
    }
    return operation == "userLogin" || operation == "dataBase" || operation == "data" ||
           operation == "userKdf";
}

std::string ApiService::errorBody(ErrorCode code, const std::string& message) {
    return protocol::errorEnvelope(static_cast<int>(code), message).dump();
}

ApiReply ApiService::handle(const ApiRequest& request) {
    const auto shared = [](std::string text) {
        return ApiReply{std::make_shared<const std::string>(std::move(text))};
    };
    try {
        if (request.operation == "dataFileUpload")
            return shared(fileUpload(request));
        if (!request.sign || !protocol::verifySignature(request.fields, secret_, *request.sign))
            throw ApiError(ErrorCode::BadSignature);
        const std::string& ts = require(request, "ts");
        if (ts.empty() || ts.size() > 20 || ts.find_first_not_of("0123456789") != std::string::npos)
            throw badField("ts");
        // An old request cannot be replayed for long; the client's clock skew is named so that
        // its user can set the clock right.
        if (const double skew = std::stod(ts) - nowSeconds(); std::abs(skew) > timestampWindow_)
            throw ApiError(ErrorCode::BadField,
                           "The request time (\"ts\") is " +
                               std::to_string(static_cast<long long>(std::abs(skew))) + " seconds " +
                               (skew < 0 ? "behind" : "ahead of") +
                               " the service's clock. Please check the computer's date and time.");
        if (request.file)
            throw ApiError(ErrorCode::BadRequest);

        const std::string& op = request.operation;
        if (op == "userCreate")
            return shared(userCreate(request));
        if (op == "userLogin")
            return shared(userLogin(request));
        if (op == "versionInfo")
            return shared(versionInfo(request));
        if (op == "dataBase")
            return dataBase(request);
        if (op == "data")
            return shared(data(request));
        if (op == "dataClassUpload")
            return shared(rowUpload(request, RowKind::Folder));
        if (op == "dataItemUpload")
            return shared(rowUpload(request, RowKind::Item));
        if (op == "signOut")
            return shared(signOut(request));
        if (op == "userKdf")
            return shared(userKdf(request));
        if (op == "userUpgradeBegin")
            return shared(upgradeBegin(request));
        if (op == "userUpgradeCommit")
            return shared(upgradeCommit(request));
        throw ApiError(ErrorCode::UnknownRequest);
    } catch (const ApiError& error) {
        ServerLog::info(request.operation + " refused with code " +
                        std::to_string(static_cast<int>(error.code())) + " for " + request.clientAddress);
        ApiReply reply = shared(errorBody(error.code(), error.what()));
        reply.busy = error.code() == ErrorCode::Busy;
        return reply;
    } catch (const StorageBusy& error) {
        ServerLog::info(request.operation + " answered busy: " + error.what());
        ApiReply reply = shared(errorBody(ErrorCode::Busy, defaultMessage(ErrorCode::Busy)));
        reply.busy = true;
        return reply;
    } catch (const std::exception& error) {
        ServerLog::warning(request.operation + " failed: " + error.what());
        return shared(errorBody(ErrorCode::Internal, defaultMessage(ErrorCode::Internal)));
    }
}

// Failures are counted per address and client first, so that strangers' guesses do not lock the
// owner out; the per-address ceiling is much higher, backs off exponentially and only stops a guess
// spread over many clients, and a client known to the account is not held by it at all. A client
// guessing many addresses is stopped by its own count.
void ApiService::checkRateLimit(const std::string& emailKey, const std::string& client, bool knownClient) {
    const double now = nowSeconds();
    // All are checked before any hashing, so that refused attempts cost next to nothing.
    if (!storage_.claimAttempt("client:" + client, now, policy_) ||
        !storage_.claimAttempt("pair:" + emailKey + " " + client, now, policy_) ||
        (!knownClient && !storage_.claimAttempt("address:" + emailKey, now, addressPolicy())))
        throw ApiError(ErrorCode::TooManyAttempts);
}

// A client that holds a valid token of the account (sent as the optional "token" of a sign-in) or
// that signed in to it from this client address within the last month.
bool ApiService::isKnownClient(const ApiRequest& request, const std::string& emailKey,
                               std::int64_t accountId) {
    const double now = nowSeconds();
    if (const std::string* token = find(request, "token"); token && isLowerHex(*token, 64)) {
        const auto account =
            storage_.accountForToken(emailKey, Credentials::tokenHash(*token), now, tokenPolicy_);
        if (account && account->id == accountId)
            return true;
    }
    return storage_.signedInFrom(accountId, request.clientAddress, now - KNOWN_CLIENT_SECONDS);
}

void ApiService::recordFailure(const std::string& emailKey, const std::string& client) {
    const double now = nowSeconds();
    storage_.recordFailure("client:" + client, now, policy_);
    storage_.recordFailure("pair:" + emailKey + " " + client, now, policy_);
    storage_.recordFailure("address:" + emailKey, now, addressPolicy());
}

AttemptPolicy ApiService::addressPolicy() const {
    AttemptPolicy ceiling = policy_;
    ceiling.freeFailures = policy_.freeFailures * 10;
    ceiling.maxDoublings = 4; // 1, 2, 4, 8 and then 16 intervals between attempts
    return ceiling;
}

std::string ApiService::userCreate(const ApiRequest& request) {
    const std::string emailKey = requireEmailKey(request);
    const std::string& password = require(request, "password");
    const std::string& hint = require(request, "hit");
    if (!isLowerHex(password, 64))
        throw ApiError(ErrorCode::BadPassword);
    if (hint.size() > MAX_HINT || !Credentials::isCleanText(hint))
        throw badField("hit");
    std::optional<KdfParameters> hardened;
    if (hardenedForm(request))
        hardened = requireKdf(request);

    // Only the sending client is held back: creating an address that exists is no guess at its
    // password, and counting it against the account would let anyone lock its owner out.
    const std::string clientKey = "client:" + request.clientAddress;
    if (!storage_.claimAttempt(clientKey, nowSeconds(), policy_))
        throw ApiError(ErrorCode::TooManyAttempts);
    // Each new account costs a password hash and a row: a client address gets a few per hour. The
    // slot is taken before hashing, so that a burst of parallel requests cannot all pass the check.
    const AttemptPolicy creations{accountsPerHour_, 3600.0, 3600.0};
    const std::string creationKey = "created:" + request.clientAddress;
    if (!storage_.claimAttempt(creationKey, nowSeconds(), creations))
        throw ApiError(ErrorCode::TooManyAttempts,
                       "Too many accounts were created from this network. Please try again in an hour.");
    storage_.recordFailure(creationKey, nowSeconds(), creations);
    if (storage_.findAccount(emailKey)) {
        storage_.recordFailure(clientKey, nowSeconds(), policy_);
        throw ApiError(ErrorCode::AccountExists);
    }
    const std::string hash = Credentials::hashPassword(password);
    if (!storage_.createAccount(emailKey, Credentials::newUserGuid(), hash, hint, nowSeconds(), hardened)) {
        storage_.recordFailure(clientKey, nowSeconds(), policy_);
        throw ApiError(ErrorCode::AccountExists);
    }
    Json reply = Json::object();
    reply["status"] = 1;
    reply["hit"] = hint;
    return successBody(reply.dump());
}

std::string ApiService::userLogin(const ApiRequest& request) {
    const std::string emailKey = requireEmailKey(request);
    const std::string& password = require(request, "password");
    const std::string& deviceId = require(request, "device_id");
    require(request, "name");
    if (deviceId.size() > MAX_DEVICE_ID || !Credentials::isCleanText(deviceId))
        throw badField("device_id");
    const bool hardened = hardenedForm(request);

    const auto account = storage_.findAccount(emailKey);
    checkRateLimit(emailKey, request.clientAddress, account && isKnownClient(request, emailKey, account->id));
    // An older program, which can only send the digest; telling its user to update is no guess.
    if (account && account->protection == Protection::Hardened && !hardened)
        throw ApiError(ErrorCode::UpdateRequired);
    // A digest of the wrong form cannot match, nor can the hardened form for a legacy account; each
    // still costs one hash so that it looks like any other wrong password.
    const bool wellFormed = isLowerHex(password, 64);
    const bool comparable =
        account && wellFormed && (account->protection == Protection::Hardened) == hardened;
    const bool verified = Credentials::verifyPassword(comparable ? account->passwordHash : decoyHash_,
                                                      wellFormed ? std::string_view(password) : "-");
    const bool matches = comparable && verified;
    if (!matches) {
        recordFailure(emailKey, request.clientAddress);
        throw ApiError(ErrorCode::BadCredentials);
    }
    storage_.clearFailures("pair:" + emailKey + " " + request.clientAddress);
    const std::string token = Credentials::newToken();
    // Of the generation whose hash was checked: a switch committed meanwhile leaves it behind.
    storage_.putToken(account->id, deviceId, Credentials::tokenHash(token), request.clientAddress,
                      nowSeconds(), tokenPolicy_, account->generation);

    Json reply = Json::object();
    reply["status"] = 1;
    reply["hit"] = account->hint;
    reply["token"] = token;
    return successBody(reply.dump());
}

std::string ApiService::versionInfo(const ApiRequest& request) {
    for (const char* name : {"name", "device_id", "device", "device_type", "device_version"})
        require(request, name);
    return successBody(versionData_.dump());
}

AccountRef ApiService::authenticate(const ApiRequest& request, std::string* tokenHash,
                                    bool earlierGeneration) {
    const std::string emailKey = requireEmailKey(request);
    const std::string& token = require(request, "token");
    if (!isLowerHex(token, 64))
        throw ApiError(ErrorCode::BadToken);
    const std::string hash = Credentials::tokenHash(token);
    const auto account = storage_.accountForToken(emailKey, hash, nowSeconds(), tokenPolicy_);
    if (!account)
        throw ApiError(ErrorCode::BadToken);
    // A session of before the account's upgrade holds a key the account's rows no longer use.
    if (account->tokenGeneration < account->generation && !earlierGeneration)
        throw ApiError(ErrorCode::ProtectionChanged);
    if (tokenHash)
        *tokenHash = hash;
    return *account;
}

std::shared_ptr<void> ApiService::takeWriteTurn(std::int64_t accountId) {
    std::lock_guard lock(writersMutex_);
    if (!writers_.insert(accountId).second)
        throw ApiError(ErrorCode::Busy,
                       "Another upload of this account is under way. Please try again in a moment.");
    return std::shared_ptr<void>(nullptr, [this, accountId](void*) {
        std::lock_guard release(writersMutex_);
        writers_.erase(accountId);
    });
}

// Every address gets one of the two forms, so that the answer does not tell whether an account has
// it; an unknown one gets the form and salt of the HMAC of its key, the same on every instance and
// at every request. Each answer costs one lookup and one HMAC.
std::string ApiService::userKdf(const ApiRequest& request) {
    const std::string emailKey = requireEmailKey(request);
    const auto account = storage_.findAccount(emailKey);
    const std::string madeUp = Credentials::hmacSha256(kdfKey_, "kdf|" + emailKey);
    const std::string madeUpSalt = Credentials::base64(std::string_view(madeUp).substr(1, 16));
    const bool hardened = account ? account->protection == Protection::Hardened
                                  : (static_cast<unsigned char>(madeUp[0]) & 1) != 0;
    Json reply = Json::object();
    if (!hardened) {
        reply["kdf"] = "sha256";
        return successBody(reply.dump());
    }
    reply["kdf"] = "argon2id13";
    reply["salt"] = account ? account->kdf.salt : madeUpSalt;
    reply["ops"] = account ? account->kdf.ops : DEFAULT_KDF_OPS;
    reply["mem"] = account ? account->kdf.mem : DEFAULT_KDF_MEM;
    return successBody(reply.dump());
}

std::string ApiService::upgradeBegin(const ApiRequest& request) {
    std::string tokenHash;
    const AccountRef session = authenticate(request, &tokenHash);
    const std::string emailKey = requireEmailKey(request);
    const std::string& oldPassword = require(request, "old_password");
    const KdfParameters kdf = requireKdf(request);
    const std::string& password = require(request, "password");
    if (!isLowerHex(oldPassword, 64))
        throw badField("old_password");
    if (!isLowerHex(password, 64))
        throw ApiError(ErrorCode::BadPassword);
    const auto account = storage_.findAccount(emailKey);
    if (!account || account->id != session.id)
        throw ApiError(ErrorCode::BadToken);
    if (account->protection != Protection::Legacy)
        throw ApiError(ErrorCode::UpgradeRefused, UPGRADE_HARDENED);
    // The old password is checked as at a sign-in, by a client that holds a session of the account.
    checkRateLimit(emailKey, request.clientAddress, true);
    if (!Credentials::verifyPassword(account->passwordHash, oldPassword)) {
        recordFailure(emailKey, request.clientAddress);
        throw ApiError(ErrorCode::BadCredentials);
    }
    storage_.clearFailures("pair:" + emailKey + " " + request.clientAddress);
    const std::string hash = Credentials::hashPassword(password);
    const auto turn = takeWriteTurn(session.id);
    const auto generation = storage_.beginUpgrade(session.id, tokenHash, {kdf, hash}, nowSeconds());
    if (!generation)
        throw ApiError(ErrorCode::UpgradeRefused, UPGRADE_HARDENED);
    Json reply = Json::object();
    reply["generation"] = *generation;
    return successBody(reply.dump());
}

std::string ApiService::upgradeCommit(const ApiRequest& request) {
    std::string tokenHash;
    const AccountRef account = authenticate(request, &tokenHash);
    const std::int64_t generation = requireInteger(request, "generation");
    const StagedCounts counts{requireInteger(request, "classes"), requireInteger(request, "items"),
                              requireInteger(request, "files")};
    const auto turn = takeWriteTurn(account.id);
    switch (storage_.commitUpgrade(account.id, tokenHash, generation, counts)) {
    case CommitResult::Switched:
        break;
    case CommitResult::NoUpgrade:
        throw ApiError(ErrorCode::UpgradeRefused);
    case CommitResult::AccountChanged:
        throw ApiError(ErrorCode::UpgradeRefused,
                       "The account changed on another computer during the upgrade; "
                       "nothing was switched. Please try again.");
    case CommitResult::Incomplete:
        throw ApiError(ErrorCode::UpgradeRefused,
                       "The upgrade's upload is incomplete; nothing was switched.");
    }
    Json reply = Json::object();
    reply["status"] = 1;
    return successBody(reply.dump());
}

std::string ApiService::signOut(const ApiRequest& request) {
    std::string tokenHash;
    // A session that the account's upgrade left behind may still end itself.
    const AccountRef account = authenticate(request, &tokenHash, true);
    storage_.revokeToken(account.id, tokenHash);
    Json reply = Json::object();
    reply["status"] = 1;
    return successBody(reply.dump());
}

ApiReply ApiService::dataBase(const ApiRequest& request) {
    const AccountRef account = authenticate(request);
    std::shared_ptr<const std::string> body;
    {
        std::lock_guard lock(cacheMutex_);
        if (const auto it = manifestCache_.find(account.id);
            it != manifestCache_.end() && it->second.revision == account.revision) {
            if (!request.acceptsGzip)
                return {it->second.body};
            if (it->second.gzipBody)
                return {it->second.gzipBody, true};
            body = it->second.body;
        }
    }
    std::int64_t revision = account.revision;
    if (!body) {
        // Written straight into the reply: the rows are held once.
        const Json guid = account.userGuid;
        std::string text = R"({"error_code":0,"error_message":null,"data":{"user_guid":)" + guid.dump() + ",";
        ManifestWriter writer(text);
        revision = storage_.manifest(account.id, writer);
        text += "}}";
        body = std::make_shared<const std::string>(std::move(text));
    }
    // Compressed once per revision; a few kilobytes instead of a hundred per request.
    std::shared_ptr<const std::string> compressed;
    if (request.acceptsGzip)
        compressed = std::make_shared<const std::string>(gzip(*body));
    {
        std::lock_guard lock(cacheMutex_);
        const auto size = [](const CachedManifest& entry) {
            return (entry.body ? entry.body->size() : 0) + (entry.gzipBody ? entry.gzipBody->size() : 0);
        };
        auto& slot = manifestCache_[account.id];
        cacheBytes_ -= size(slot);
        if (!slot.body || slot.revision < revision)
            slot = {revision, body, compressed};
        else if (slot.revision == revision && !slot.gzipBody)
            slot.gzipBody = compressed;
        cacheBytes_ += size(slot);
        // A plain bound on memory: when the cache outgrows it, it starts over.
        if (cacheBytes_ > MANIFEST_CACHE_BYTES) {
            manifestCache_.clear();
            cacheBytes_ = 0;
        }
    }
    if (compressed)
        return {compressed, true};
    return {body};
}

std::string ApiService::data(const ApiRequest& request) {
    const AccountRef account = authenticate(request);
    const auto readGuids = [&](const char* name) {
        const std::string& list = require(request, name);
        // Counted before splitting: a field of nothing but commas would otherwise become millions of
        // empty texts.
        if (static_cast<std::size_t>(std::count(list.begin(), list.end(), ',')) >= MAX_GUIDS)
            throw ApiError(ErrorCode::TooLarge,
                           "The request asks for more than " + std::to_string(MAX_GUIDS) + " rows at once.");
        std::vector<std::string> guids = protocol::splitGuids(list);
        for (const auto& guid : guids) {
            if (!protocol::isGuid(guid))
                throw badField(name);
        }
        return guids;
    };
    const auto folderGuids = readGuids("classes");
    const auto itemGuids = readGuids("items");
    const auto folders = storage_.getRows(account.id, RowKind::Folder, folderGuids);
    const auto items = storage_.getRows(account.id, RowKind::Item, itemGuids);
    return successBody(R"({"classes":)" + joinArray(folders) + R"(,"items":)" + joinArray(items) + "}");
}

std::string ApiService::rowUpload(const ApiRequest& request, RowKind kind) {
    std::string tokenHash;
    const AccountRef account = authenticate(request, &tokenHash);
    const std::optional<std::int64_t> generation = stagingGeneration(request);
    const auto turn = takeWriteTurn(account.id);
    const bool folders = kind == RowKind::Folder;
    const char* field = folders ? "classes" : "items";
    const auto objectKind = folders ? protocol::ObjectKind::Folder : protocol::ObjectKind::Item;

    std::vector<Json> sent = readUploadRows(require(request, field), objectKind, maxRowsPerUpload_);
    if (generation) {
        // Rows of an upgrade are staged as sent: the switch replaces every row, and the flags it
        // raises are checked against the staged files when it is committed.
        std::vector<StagedRow> staged;
        staged.reserve(sent.size());
        for (const Json& row : sent) {
            const std::string guid = row.at("GUID").get<std::string>();
            StagedRow entry{{guid, row.dump(), protocol::manifestEntry(row, objectKind).dump()}, {}};
            for (const auto attachment :
                 {protocol::Attachment::Image, protocol::Attachment::Audio, protocol::Attachment::Photo}) {
                if (!folders && row.at(std::string(protocol::attachmentFlagKey(attachment))) != 0)
                    entry.neededFiles.push_back(protocol::attachmentFileName(guid, attachment));
            }
            staged.push_back(std::move(entry));
        }
        if (storage_.stageRows(account.id, tokenHash, *generation, kind, staged) != StagingResult::Stored)
            throw ApiError(ErrorCode::UpgradeRefused);
        Json reply = Json::object();
        reply["count"] = staged.size();
        return successBody(reply.dump());
    }
    std::vector<RowWrite> rows;
    rows.reserve(sent.size());
    for (const Json& row : sent)
        rows.push_back({row.at("GUID").get<std::string>(), {}, {}}); // written by the merge
    // Each row is merged with the stored one in the transaction that writes it, so that the stored
    // row cannot change between the read and the write; the manifest and the row download both read
    // the merged row. A sync pass sends a row only when it is newer than the service's: one older
    // than the stored row is a stale copy or a replayed request, and the stored row stays. An item
    // keeps the stored attachment flags and stamps unless it brings newer ones.
    const Storage::RowMerge merge = [&](size_t index, const std::string* storedBody) {
        if (storedBody) {
            const Json stored = Json::parse(*storedBody);
            if (stored.at("lastUpdate").get<double>() > sent[index].at("lastUpdate").get<double>())
                return RowWrite{rows[index].guid, *storedBody,
                                protocol::manifestEntry(stored, objectKind).dump()};
        }
        const Json row = folders ? sent[index] : withStoredAttachments(sent[index], storedBody);
        return RowWrite{rows[index].guid, row.dump(), protocol::manifestEntry(row, objectKind).dump()};
    };
    if (!rows.empty())
        storage_.putRows(account.id, kind, rows, merge);
    Json reply = Json::object();
    reply["count"] = rows.size();
    return successBody(reply.dump());
}

std::string ApiService::fileUpload(const ApiRequest& request) {
    std::string tokenHash;
    const AccountRef account = authenticate(request, &tokenHash);
    const std::optional<std::int64_t> generation = stagingGeneration(request);
    const auto turn = takeWriteTurn(account.id);
    const std::string& fileName = require(request, "file");
    const std::string& guid = require(request, "guid");
    const std::string& type = require(request, "type");
    const std::string& timestamp = require(request, "timestamp");

    const auto name = protocol::parseAttachmentFileName(fileName);
    if (!name)
        throw ApiError(ErrorCode::BadFileName);
    if (guid != name->guid)
        throw badField("guid");
    if (protocol::attachmentFromType(type) != name->kind)
        throw badField("type");
    const auto stamp = protocol::parseDecimal(timestamp);
    if (!stamp)
        throw badField("timestamp");
    if (!request.file || request.file->name != "f")
        throw ApiError(ErrorCode::MissingFile);

    if (generation) {
        const StagingResult staged = storage_.stageFile(account.id, tokenHash, *generation,
                                                        {name->guid, fileName, request.file->content});
        if (staged == StagingResult::NoUpgrade)
            throw ApiError(ErrorCode::UpgradeRefused);
        if (staged == StagingResult::NoItem)
            throw ApiError(ErrorCode::UnknownItem);
        Json reply = Json::object();
        reply["count"] = 1;
        return successBody(reply.dump());
    }

    const auto kind = name->kind;
    const bool stored = storage_.putFile(
        account.id, {name->guid, fileName, request.file->content}, [&](const std::string& body) {
            Json item = Json::parse(body);
            item[std::string(protocol::attachmentType(kind))] = *stamp;
            item[std::string(protocol::attachmentFlagKey(kind))] = 1;
            return RowWrite{name->guid, item.dump(),
                            protocol::manifestEntry(item, protocol::ObjectKind::Item).dump()};
        });
    if (!stored)
        throw ApiError(ErrorCode::UnknownItem);
    Json reply = Json::object();
    reply["count"] = 1;
    return successBody(reply.dump());
}

} // namespace sorvel::server
