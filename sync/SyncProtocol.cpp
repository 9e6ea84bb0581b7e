/*
 * Builds the fields of the requests to the service from vault rows and turns reply objects back
 * into rows. Each request starts with the account fields, taken from the kept account if
 * setPassAccount stored one and otherwise from the session, so building a request throws when
 * neither exists. Uploaded values go through toJson, downloaded ones through toVariant. The kept
 * account is the one piece of state here, and it stays until setPassAccount is called again.
 */
#include "SyncProtocol.h"

#include "SyncError.h"

#include "ApiClient.h"
#include "SessionState.h"

namespace sorvel::sync {

namespace {

using protocol::Json;
using protocol::ValueRule;

std::string text(const QString& value) {
    return value.toStdString();
}

std::string joined(const QStringList& guids) {
    return text(guids.join(QLatin1Char(',')));
}

// NULL is handled before the rule is looked at, so it becomes null for real keys too. The rule
// matters only for integers: a stored 0 goes out as 0.0 under a real key and as 0 under the
// others.
Json toJson(const QVariant& value, ValueRule rule) {
    if (!value.isValid() || value.isNull())
        return nullptr;
    const bool real = rule == ValueRule::Real || rule == ValueRule::RealOrNull;
    switch (value.typeId()) {
    case QMetaType::LongLong:
    case QMetaType::Int:
        // A date column holds 0 or a whole second as an integer; its key is a real.
        if (real)
            return static_cast<double>(value.toLongLong());
        return value.toLongLong();
    case QMetaType::Double:
        return value.toDouble();
    case QMetaType::QByteArray:
        return value.toByteArray().toStdString();
    default:
        return text(value.toString());
    }
}

// Keeps the JSON type where the database has a match, so that an integer does not come back as a
// real. A null becomes an invalid QVariant, and whatever is left, such as true or an array, is
// kept as its JSON text.
QVariant toVariant(const Json& value) {
    if (value.is_null())
        return {};
    if (value.is_string())
        return QString::fromStdString(value.get<std::string>());
    if (value.is_number_float())
        return value.get<double>();
    if (value.is_number_integer())
        return static_cast<qint64>(value.get<std::int64_t>());
    return QString::fromStdString(value.dump());
}

// Throws when the key is missing or its value is not a string, so no row is built without a GUID.
QString guidOf(const Json& object) {
    return QString::fromStdString(object.at("GUID").get<std::string>());
}

} // namespace

namespace {
// Empty means that accountFields follows the session.
std::optional<protocol::Fields>& passAccount() {
    static std::optional<protocol::Fields> fields;
    return fields;
}
} // namespace

void SyncProtocol::setPassAccount(bool keep) {
    // The reset has to come first: accountFields returns a kept account before it looks at the
    // session, so a second call with keep set would otherwise store the previous user again. If
    // nobody is signed in, the throw leaves nothing kept.
    passAccount().reset();
    if (keep)
        passAccount() = accountFields();
}

protocol::Fields SyncProtocol::accountFields() {
    if (const auto& kept = passAccount())
        return *kept;
    const auto& session = app::SessionState::instance();
    if (!session.currentUser)
        throw SyncError("nobody is signed in");
    // A missing session token is sent as an empty string; only a missing user throws.
    return {{"email", text(session.currentUser->email)},
            {"token", text(session.sessionToken.value_or(QString()))}};
}

protocol::Fields SyncProtocol::manifestRequest() {
    return accountFields();
}

protocol::Fields SyncProtocol::folderUploadRequest(const storage::QueryResult& rows) {
    protocol::Fields fields = accountFields();
    fields.emplace_back(
        "classes", protocol::encodeRowsField("classes", objectsFromRows(rows, protocol::ObjectKind::Folder)));
    return fields;
}

protocol::Fields SyncProtocol::itemUploadRequest(const storage::QueryResult& rows) {
    protocol::Fields fields = accountFields();
    fields.emplace_back(
        "items", protocol::encodeRowsField("items", objectsFromRows(rows, protocol::ObjectKind::Item)));
    return fields;
}

protocol::Fields SyncProtocol::rowDownloadRequest(const QStringList& folderGuids,
                                                  const QStringList& itemGuids) {
    // Both keys are sent even when their list is empty. rowDownloadRequests relies on this when it
    // measures the request without GUIDs.
    protocol::Fields fields = accountFields();
    fields.emplace_back("classes", joined(folderGuids));
    fields.emplace_back("items", joined(itemGuids));
    return fields;
}

protocol::Fields SyncProtocol::fileUploadRequest(const FileTransfer& transfer) {
    protocol::Fields fields = accountFields();
    fields.emplace_back("file", text(transfer.file));
    fields.emplace_back("guid", text(transfer.guid));
    fields.emplace_back("type", text(transfer.type));
    fields.emplace_back("timestamp", protocol::formatStamp(transfer.timestamp));
    return fields;
}

size_t SyncProtocol::requestLineLength(const QString& path, const protocol::Fields& fields) {
    // "GET ", "?", " HTTP/1.1" and "&ts=" with at most 20 digits are still to come.
    constexpr size_t rest = 4 + 1 + 9 + 4 + 20;
    // Scheme and host are left out of the sum; the base URL contributes only its path. The fixed
    // parts come to 38 characters.
    return text(service::ApiClient::instance().config().serviceBaseUrl.path()).size() +
           static_cast<size_t>(path.size()) + protocol::encodeQuery(fields).size() + rest;
}

QList<protocol::Fields> SyncProtocol::rowDownloadRequests(const QString& path, const QStringList& folderGuids,
                                                          const QStringList& itemGuids) {
    // The length with both lists empty, to which each GUID adds its cost. Building this request
    // reads the account, so the call throws without one even when there is nothing to download.
    const size_t empty = requestLineLength(path, rowDownloadRequest({}, {}));
    // What one GUID adds to the query once encoded, with the comma before it.
    const auto cost = [](const QString& guid) {
        // The 2 taken off is the "x=" of the helper field. The first GUID of a list has no comma
        // before it, so the estimate can be slightly too high but not too low.
        return protocol::encodeQuery({{"x", text(QLatin1Char(',') + guid)}}).size() - 2;
    };
    QList<protocol::Fields> requests;
    QStringList folders, items;
    size_t line = empty;
    // Closes the current request and starts again from the length of an empty one.
    const auto flush = [&] {
        requests << rowDownloadRequest(folders, items);
        folders.clear();
        items.clear();
        line = empty;
    };
    // One request can hold the last folders and the first items together, since the running length
    // carries over from one list to the next.
    for (const auto* list : {&folderGuids, &itemGuids}) {
        for (const QString& guid : *list) {
            const size_t more = cost(guid);
            // The limit is checked before the GUID is added. With an empty length of 300 and a
            // cost of 39, 146 GUIDs reach 5994; the next would make 6033, so it opens a new
            // request. The second condition stops a single oversized GUID from sending an empty
            // request ahead of it.
            if (line + more > MAX_REQUEST_LINE && !(folders.isEmpty() && items.isEmpty()))
                flush();
            (list == &folderGuids ? folders : items) << guid;
            line += more;
        }
    }
    // Sends off the last, partly filled request; with two empty lists there is none.
    if (!folders.isEmpty() || !items.isEmpty())
        flush();
    return requests;
}

QUrl SyncProtocol::fileUploadUrl() {
    // The two parts are joined as plain text, so the slash between them has to come from one of
    // them.
    const QString base = service::ApiClient::instance().config().serviceBaseUrl.toString();
    const auto path = protocol::PATH_DATA_FILE_UPLOAD;
    return QUrl(base + QString::fromLatin1(path.data(), static_cast<qsizetype>(path.size())));
}

QUrl SyncProtocol::fileDownloadUrl(const QString& userGuid, const FileTransfer& transfer) {
    // "upload/" is appended directly, so the configured base URL has to end with a slash.
    const QString base = service::ApiClient::instance().config().serviceBaseUrl.toString();
    // Encoded, so that whatever the service calls the account stays one path segment.
    const QString segment = QString::fromLatin1(QUrl::toPercentEncoding(userGuid));
    const QString name = QString::fromLatin1(QUrl::toPercentEncoding(transfer.file));
    // Both names are percent-encoded already, and strict parsing takes the text as it stands
    // instead of repairing it.
    return QUrl(base + QStringLiteral("upload/") + segment + QLatin1Char('/') + name, QUrl::StrictMode);
}

Json SyncProtocol::objectsFromRows(const storage::QueryResult& rows, protocol::ObjectKind kind) {
    const auto keys = protocol::keysOf(kind);
    // Column positions are looked up once, in key order, and reused for every row; columns[k]
    // belongs to keys[k].
    std::vector<int> columns;
    columns.reserve(keys.size());
    for (const auto& rule : keys)
        columns.push_back(
            rows.columnIndex(QString::fromLatin1(rule.key.data(), static_cast<qsizetype>(rule.key.size()))));
    Json objects = Json::array();
    for (const QVariantList& row : rows.rows) {
        Json object = Json::object();
        for (size_t k = 0; k < keys.size(); ++k) {
            // A key without a matching column is still written, as null, so every object carries
            // the full set of keys.
            const QVariant value = columns[k] < 0 ? QVariant() : row.at(columns[k]);
            object[std::string(keys[k].key)] = toJson(value, keys[k].rule);
        }
        objects.push_back(std::move(object));
    }
    return objects;
}

// Every key must be present, though its value may be null: at throws on a missing one, and then
// the whole list is given up rather than returned in part.
QList<storage::SyncFolderRow> SyncProtocol::folderRows(const Json& folders) {
    QList<storage::SyncFolderRow> rows;
    rows.reserve(static_cast<qsizetype>(folders.size()));
    for (const Json& folder : folders) {
        storage::SyncFolderRow row;
        row.guid = guidOf(folder);
        row.name = toVariant(folder.at("name"));
        row.order = toVariant(folder.at("order"));
        row.color = toVariant(folder.at("color"));
        row.icon = toVariant(folder.at("icon"));
        row.lastUpdate = toVariant(folder.at("lastUpdate"));
        row.status = toVariant(folder.at("status"));
        rows.append(std::move(row));
    }
    return rows;
}

// Follows the same rule as folderRows: one item without a required key ends the conversion of all
// of them.
QList<storage::SyncItemRow> SyncProtocol::itemRows(const Json& items) {
    QList<storage::SyncItemRow> rows;
    rows.reserve(static_cast<qsizetype>(items.size()));
    for (const Json& item : items) {
        storage::SyncItemRow row;
        // May be null, unlike the item's own GUID on the next line, which has to be text.
        row.classGuid = toVariant(item.at("classGUID"));
        row.guid = guidOf(item);
        row.name = toVariant(item.at("name"));
        row.order = toVariant(item.at("order"));
        row.color = toVariant(item.at("color"));
        row.icon = toVariant(item.at("icon"));
        row.loginName = toVariant(item.at("loginName"));
        row.password = toVariant(item.at("password"));
        row.url = toVariant(item.at("url"));
        row.other1 = toVariant(item.at("other1"));
        row.other2 = toVariant(item.at("other2"));
        row.other3 = toVariant(item.at("other3"));
        row.image = toVariant(item.at("image"));
        row.audio = toVariant(item.at("audio"));
        row.photo = toVariant(item.at("photo"));
        // The three flags are read straight as integers, so a null or a text here throws, where
        // the other columns would pass it on.
        row.isImage = item.at("isImage").get<std::int64_t>();
        row.isAudio = item.at("isAudio").get<std::int64_t>();
        row.isPhoto = item.at("isPhoto").get<std::int64_t>();
        row.lastUpdate = toVariant(item.at("lastUpdate"));
        row.status = toVariant(item.at("status"));
        rows.append(std::move(row));
    }
    return rows;
}

} // namespace sorvel::sync
