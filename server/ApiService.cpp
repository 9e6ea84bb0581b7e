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
}

bool ApiService::isOperation(const std::string& operation, bool post) {
    if (post) {
        // "data" also as a form post: its GUID lists can outgrow the 8 KiB request line of a GET.
        // "signOut" came later: older desktop programs never send it, and newer ones take a 404 from
        // an older service as "not supported".
        return operation == "userCreate" || operation == "versionInfo" || operation == "dataClassUpload" ||
               operation == "dataItemUpload" || operation == "dataFileUpload" || operation == "data" ||
               operation == "signOut";
    }
    return operation == "userLogin" || operation == "dataBase" || operation == "data";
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
    if (!storage_.createAccount(emailKey, Credentials::newUserGuid(), hash, hint, nowSeconds())) {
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

    const auto account = storage_.findAccount(emailKey);
    checkRateLimit(emailKey, request.clientAddress, account && isKnownClient(request, emailKey, account->id));
    // A digest of the wrong form cannot match; it still costs one hash so that it looks like any
    // other wrong password.
    const bool wellFormed = isLowerHex(password, 64);
    const bool verified =
        Credentials::verifyPassword(account && wellFormed ? account->passwordHash : decoyHash_,
                                    wellFormed ? std::string_view(password) : "-");
    const bool matches = account && wellFormed && verified;
    if (!matches) {
        recordFailure(emailKey, request.clientAddress);
        throw ApiError(ErrorCode::BadCredentials);
    }
    storage_.clearFailures("pair:" + emailKey + " " + request.clientAddress);
    const std::string token = Credentials::newToken();
    storage_.putToken(account->id, deviceId, Credentials::tokenHash(token), request.clientAddress,
                      nowSeconds(), tokenPolicy_);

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

AccountRef ApiService::authenticate(const ApiRequest& request, std::string* tokenHash) {
    const std::string emailKey = requireEmailKey(request);
    const std::string& token = require(request, "token");
    if (!isLowerHex(token, 64))
        throw ApiError(ErrorCode::BadToken);
    const std::string hash = Credentials::tokenHash(token);
    const auto account = storage_.accountForToken(emailKey, hash, nowSeconds(), tokenPolicy_);
    if (!account)
        throw ApiError(ErrorCode::BadToken);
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

std::string ApiService::signOut(const ApiRequest& request) {
    std::string tokenHash;
    const AccountRef account = authenticate(request, &tokenHash);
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
    const AccountRef account = authenticate(request);
    const auto turn = takeWriteTurn(account.id);
    const bool folders = kind == RowKind::Folder;
    const char* field = folders ? "classes" : "items";
    const auto objectKind = folders ? protocol::ObjectKind::Folder : protocol::ObjectKind::Item;

    std::vector<Json> sent = readUploadRows(require(request, field), objectKind, maxRowsPerUpload_);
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
    const AccountRef account = authenticate(request);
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
