/*
 * Plays one client computer in a load test: it signs in, makes random changes to its vault, runs
 * sync passes and reports what it and the service hold. setUp comes first, then signIn, and after
 * that change and pass in any number. localState and serviceState build the same JSON shape, with
 * texts decrypted and attachments reduced to digests, so the two can be compared. A clock beside
 * it times network replies by watching their access managers and counts failures by request kind.
 * The identity, service settings and message handler are process-wide, so a second computer in the
 * same process would take them over.
 */
#include "Computer.h"

#include "../support/BenchSupport.h"
#include "AccountOps.h"
#include "ApiClient.h"
#include "AppEvents.h"
#include "AttachmentFiles.h"
#include "DeviceIdentity.h"
#include "FieldCipher.h"
#include "FolderStore.h"
#include "ItemStore.h"
#include "SessionPrefs.h"
#include "StorageConstants.h"
#include "SyncEngine.h"
#include "SyncHooks.h"
#include "SyncProtocol.h"
#include "TimeStamp.h"
#include "Translations.h"
#include "VaultDatabase.h"

#include "protocol/SyncMessages.h"

#include <QChildEvent>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>

namespace sorvel::bench::load {

namespace {

// Reports a connection whatever the state of the machine's network; setUp gives one instance to
// both the API client and the sync engine.
class Online : public service::Reachability {
public:
    bool hasConnection() override { return true; }
};

// Names a request for the tallies: ".../v2/api/apps/dataBase" gives "dataBase", the 6 being the
// length of "/apps/". The name "fileDownload" also matters to finished(), which does not search
// such bodies for an error code.
std::string requestKind(const QUrl& url) {
    const QString path = url.path();
    const qsizetype apps = path.indexOf(QLatin1String("/apps/"));
    if (apps >= 0)
        return path.mid(apps + 6).toStdString();
    if (path.contains(QLatin1String("/upload/")))
        return "fileDownload";
    return path.toStdString();
}

storage::QueryResult query(const QString& sql, QVariantList params = {}) {
    auto db = run(storage::VaultDatabase::database());
    return run(db->query(sql, std::move(params)));
}

// Keeps 16 hex digits, 8 bytes of the hash: short enough to read in a report, long enough to tell
// files apart.
QString digest(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().left(16));
}

// Wire objects with their texts in clear; a text that does not decrypt counts as a fault.
void decryptTexts(Json& object, protocol::ObjectKind kind, int* faults) {
    static const char* const itemTexts[] = {"name",   "loginName", "password", "url",
                                            "other1", "other2",    "other3"};
    // A key that is absent or not a string, such as null, is left as it is and is no fault.
    const auto clear = [&](const char* key) {
        if (!object.contains(key) || !object[key].is_string())
            return;
        try {
            object[key] =
                storage::FieldCipher::decryptField(QString::fromStdString(object[key].get<std::string>()))
                    .toStdString();
        } catch (const std::exception&) {
            // A fixed marker takes the place of the cipher text, so the object stays usable and
            // the failure shows up in a comparison.
            object[key] = "<undecryptable>";
            ++*faults;
        }
    };
    // Of a folder's texts only the name is encrypted here; the item keys do not apply.
    if (kind == protocol::ObjectKind::Folder) {
        clear("name");
        return;
    }
    for (const char* key : itemTexts)
        clear(key);
}

// Both state methods walk this list, so they add the same digest keys to an item.
const protocol::Attachment ATTACHMENTS[] = {protocol::Attachment::Image, protocol::Attachment::Audio,
                                            protocol::Attachment::Photo};

// Photo leaves the switch and shares the final return, so each path yields a value without a
// default case.
storage::AttachmentKind storageKind(protocol::Attachment kind) {
    switch (kind) {
    case protocol::Attachment::Image:
        return storage::AttachmentKind::Image;
    case protocol::Attachment::Audio:
        return storage::AttachmentKind::Audio;
    case protocol::Attachment::Photo:
        break;
    }
    return storage::AttachmentKind::Photo;
}

// Keying by GUID makes the comparison independent of row order. A repeated GUID counts as a fault
// and the later object wins; an object without one throws.
Json byGuid(const Json& objects, int* faults) {
    Json out = Json::object();
    for (const Json& object : objects) {
        const std::string guid = object.at("GUID").get<std::string>();
        if (out.contains(guid))
            ++*faults;
        out[guid] = object;
    }
    return out;
}

} // namespace

// A filter on the application object sees the events of all objects in the main thread, so
// managers need not be known in advance. The application must exist before the clock is made.
RequestClock::RequestClock() {
    clock_.start();
    QCoreApplication::instance()->installEventFilter(this);
}

// The application may already be gone when the clock is destroyed.
RequestClock::~RequestClock() {
    if (QCoreApplication::instance())
        QCoreApplication::instance()->removeEventFilter(this);
}

// A reply is made a child of its access manager as it is created: that moment starts its clock.
bool RequestClock::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::ChildAdded) {
        if (auto* manager = qobject_cast<QNetworkAccessManager*>(watched)) {
            // Connects once per manager; a second connection would run finished() twice for each
            // reply.
            if (!hooked_.contains(manager)) {
                hooked_.insert(manager);
                connect(manager, &QNetworkAccessManager::finished, this, &RequestClock::finished);
            }
            // The child is still under construction at this moment, so its type cannot be asked
            // yet and only the pointer and time are stored. Children that are not replies get in
            // too; pending() drops them by its cast.
            started_.insert(static_cast<QChildEvent*>(event)->child(), clock_.nsecsElapsed());
        }
    }
    // The event is only observed, so it goes on to its receiver.
    return false;
}

// Lists requests that have started but not finished, with their age, to show what a stuck pass is
// waiting for.
QStringList RequestClock::pending() const {
    QStringList out;
    for (auto it = started_.cbegin(); it != started_.cend(); ++it) {
        if (auto* reply = qobject_cast<QNetworkReply*>(it.key()))
            out << QStringLiteral("%1 (%2 ms)")
                       .arg(QString::fromStdString(requestKind(reply->url())))
                       .arg((clock_.nsecsElapsed() - it.value()) / 1000000);
    }
    return out;
}

void RequestClock::finished(QNetworkReply* reply) {
    // Taking the entry out also ends its time in pending(). A reply whose start was not seen gives
    // 0 and adds no duration, but its errors still count.
    const auto start = started_.take(reply);
    const std::string kind = requestKind(reply->url());
    if (start > 0)
        millis[kind].push_back(double(clock_.nsecsElapsed() - start) / 1e6);
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status >= 500) {
        ++errors[kind + " http" + std::to_string(status)];
    } else if (reply->error() != QNetworkReply::NoError) {
        // Status 0 means no HTTP answer arrived, which is tallied as "network"; a 404 on
        // "dataBase" becomes "dataBase http404".
        ++errors[kind + (status ? " http" + std::to_string(status) : std::string(" network"))];
    } else if (kind != "fileDownload") {
        // The envelope's code, read without taking the body from the client.
        const QByteArray head = reply->peek(200);
        const qsizetype at = head.indexOf("\"error_code\":");
        if (at >= 0) {
            // 13 is the length of the searched key with its quotes and colon. From "1205,\"ms" the
            // part before the comma gives 1205; text that is not a number gives 0 and is not
            // counted.
            const int code = head.mid(at + 13, 8).split(',').first().trimmed().toInt();
            if (code != 0)
                ++errors[kind + " code " + std::to_string(code)];
        }
    }
}

namespace {
// Filled by the message handler, emptied at the start of each pass and read when a pass ends
// without a notice.
QString lastSyncFailure;
QtMessageHandler previousHandler = nullptr;
void keepSyncFailures(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    // The prefix has 12 characters; 13 also skips the space after it, so "Sync failed: no route"
    // leaves "no route".
    if (message.startsWith(QLatin1String("Sync failed:")))
        lastSyncFailure = message.mid(13);
    if (previousHandler)
        previousHandler(type, context, message);
}
} // namespace

// Waits in an event loop of its own, so timers, replies and a running sync go on; a plain sleep
// would halt them.
void pause(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

Computer::Computer(QString email, QString password, int index, quint32 seed)
    : email_(std::move(email))
    , password_(std::move(password))
    , index_(index)
    , random_(seed) {
    // One machine, many computers: each its own identity, or their sessions would replace each other.
    const auto& real = service::DeviceIdentity::current();
    service::DeviceIdentity::replace({real.computerName + QStringLiteral("-%1").arg(index_),
                                      QStringLiteral("load-computer-%1").arg(index_), real.osRelease});
}

// Call this once per process, before signing in. A second call would get keepSyncFailures back as
// the previous handler, which would then call itself without end.
void Computer::setUp(const QString& serviceUrl) {
    service::ServiceConfig config;
    config.serviceBaseUrl = QUrl(serviceUrl);
    // Comes from the environment; an unset variable gives an empty value.
    config.signingSecret = qgetenv("SORVEL_SIGNING_SECRET");
    service::ApiClient::instance().setConfig(config);
    auto online = std::make_shared<Online>();
    service::ApiClient::instance().setReachability(online);
    sync::SyncEngine::setReachability(online);
    service::SessionPrefs::setCredentialStoreEnabled(false);
    // pass() recognises success by comparing the notice with a translated text, so the language is
    // fixed here.
    app::Translations::instance().loadTranslations({"en", {}, "US"});
    // Changes do not start passes of their own: the harness runs them.
    storage::SyncHooks::install([] {}, [](const QStringList&) {});
    // A failure told once is not told again for an hour; the console still names it.
    previousHandler = qInstallMessageHandler(keepSyncFailures);
}

// With create set, the account is made first, and a failure there returns without trying to sign
// in.
bool Computer::signIn(bool create) {
    if (create && !run(service::AccountOps::createAccount(email_, password_, QString()))) {
        std::fprintf(stderr, "computer %d: the account was not created\n", index_);
        return false;
    }
    const auto outcome = run(service::AccountOps::signIn(email_, password_, false));
    if (outcome != service::AccountOps::SignInOutcome::SignedIn)
        std::fprintf(stderr, "computer %d: sign-in ended with outcome %d\n", index_, int(outcome));
    return outcome == service::AccountOps::SignInOutcome::SignedIn;
}

// Signs in again with the same account and leaves it to the caller to report a failure.
bool Computer::reopen() {
    return run(service::AccountOps::signIn(email_, password_, false)) ==
           service::AccountOps::SignInOutcome::SignedIn;
}

// Makes one random change and returns its name for the tally. The draw from 0 to 99 selects by
// ranges: below 25 add, below 30 new folder, below 40 restore, below 50 trash, below 65 move,
// below 80 attach, the rest edit. Restore and trash have a further condition; when it fails, the
// draw falls through to a later branch, so a 35 with nothing in the trash becomes a trash or a
// move.
QString Computer::change(bool heavy) {
    const auto folders = query(QStringLiteral("select PassClassID from PassClass where Status = 1"));
    const auto items =
        query(QStringLiteral("select PassItemID, PassItemGUID, Status from PassItem where Status in (1, 2)"));
    // Gives 0 to n - 1, so n must be at least 1; callers check for empty lists first.
    const auto pick = [this](qsizetype n) {
        return std::uniform_int_distribution<qsizetype>(0, n - 1)(random_);
    };
    // One draw in four, and every draw while there are no folders, puts the item outside any
    // folder.
    const auto anyFolder = [&]() -> qint64 {
        if (folders.rows.isEmpty() || pick(4) == 0)
            return storage::NO_FOLDER_ID;
        return folders.rows.at(pick(folders.rows.size())).first().toLongLong();
    };
    const auto smallFile = [&] {
        // Sizes run from 20,000 to 199,999 bytes when heavy and from 200 to 3,999 otherwise.
        // Random content hardly compresses, so the full size is moved.
        QByteArray bytes(int(heavy ? 20000 + pick(180000) : 200 + pick(3800)), '\0');
        for (char& c : bytes)
            c = char(random_());
        return bytes;
    };
    QList<qint64> live, trashed;
    for (const auto& row : items.rows)
        (row.at(2).toInt() == storage::STATUS_LIVE ? live : trashed) << row.at(0).toLongLong();

    int kind = int(pick(100));
    // Maps the draw to a representative of the branch wanted: 40 in 100 add, 40 attach, 20 edit. A
    // 55 becomes 70, which lands in the attach range.
    if (heavy) // an add with a picture, an attachment or an edit
        kind = kind < 40 ? 0 : kind < 80 ? 70 : 90;
    // The branches further down pick from the live items, so an empty vault gets an add.
    if (live.isEmpty())
        kind = 0;
    // Unique across restarts of this computer too.
    const QString tag =
        QStringLiteral("c%1-%2-%3").arg(index_).arg(QCoreApplication::applicationPid()).arg(++serial_);
    if (kind < 25) {
        storage::ItemRecord item;
        item.classId = anyFolder();
        item.name = QStringLiteral("item ") + tag;
        item.loginName = tag + QStringLiteral("@example.com");
        item.password = QStringLiteral("pw-") + tag;
        item.url = QStringLiteral("https://example.com/") + tag;
        std::optional<QByteArray> image;
        if (heavy || pick(5) == 0)
            image = smallFile();
        run(storage::ItemStore::createItem(item, image, std::nullopt));
        // Noted only after the store call has returned, so the list names items that were really
        // created.
        created_ << item.name;
        return image ? QStringLiteral("add with picture") : QStringLiteral("add");
    }
    if (kind < 30) {
        storage::FolderRecord folder;
        folder.name = QStringLiteral("folder ") + tag;
        run(storage::FolderStore::createFolder(folder));
        created_ << folder.name;
        return QStringLiteral("new folder");
    }
    if (kind < 40 && !trashed.isEmpty()) {
        run(storage::ItemStore::restoreItem(trashed.at(pick(trashed.size()))));
        return QStringLiteral("restore");
    }
    // At least three live items remain, which keeps the later branches supplied.
    if (kind < 50 && live.size() > 3) {
        run(storage::ItemStore::trashItem(live.at(pick(live.size()))));
        return QStringLiteral("trash");
    }
    // The item is read in full, because the update writes the whole record back with just a few
    // fields changed.
    auto item = run(storage::ItemStore::getItem(live.at(pick(live.size()))));
    if (!item)
        return QStringLiteral("none");
    if (kind < 65) {
        // The draw may hit the folder the item is already in; it is saved and reported as a move
        // all the same.
        item->classId = anyFolder();
        run(storage::ItemStore::updateItem(*item));
        return QStringLiteral("move");
    }
    if (kind < 80) {
        const bool audio = pick(2) == 0;
        // As the editor saves a picture or voice note a dialog changed.
        (audio ? item->audioTime : item->imageTime) =
            storage::TimeStamp::toDateTime(storage::TimeStamp::now());
        // Exactly one of the two arguments carries the new file; the other is passed as nullopt.
        storage::ItemStore::AttachmentChange change{smallFile()};
        run(storage::ItemStore::updateItemWithAttachments(*item, audio ? std::nullopt : change,
                                                          audio ? change : std::nullopt));
        return QStringLiteral("attach");
    }
    item->password = QStringLiteral("pw-") + tag;
    item->other1 = QStringLiteral("edited by ") + tag;
    run(storage::ItemStore::updateItem(*item));
    return QStringLiteral("edit");
}

// Runs one sync and waits for its notice, for its end without a notice, or for the time-out. The
// listener is connected before the sync is requested, so even a notice sent during the request is
// caught.
PassOutcome Computer::pass(int timeoutMs) {
    PassOutcome outcome;
    QEventLoop loop;
    bool done = false;
    const auto connection = QObject::connect(&app::AppEvents::instance(), &app::AppEvents::InfoNotice, &loop,
                                             [&](const QString& text) {
                                                 outcome.notice = text;
                                                 done = true;
                                                 loop.quit();
                                             });
    QElapsedTimer timer;
    timer.start();
    // Emptied so that a failure reported below belongs to this pass.
    lastSyncFailure.clear();
    sync::SyncEngine::requestSync();
    // A failure told within the last hour is not told again: such a pass ends without a notice.
    QTimer watch;
    // The notice is posted, so it may come a moment after the pass ended.
    qint64 endedAt = -1;
    // Looks every 5 ms. A pass seen to end at 1,000 ms gets until just past 1,200 ms for its
    // notice; then the wait is given up. The time-out applies whether or not the pass has ended.
    QObject::connect(&watch, &QTimer::timeout, &loop, [&] {
        if (endedAt < 0 && !sync::SyncEngine::isRunning())
            endedAt = timer.elapsed();
        if ((endedAt >= 0 && timer.elapsed() - endedAt > 200) || timer.elapsed() > timeoutMs)
            loop.quit();
    });
    watch.start(5);
    // A quit sent before the loop starts has no effect, so with the notice already here the loop
    // must not be entered.
    if (!done)
        loop.exec();
    // Disconnected before the wait below, whose event loops could still deliver a late notice and
    // overwrite the outcome.
    QObject::disconnect(connection);
    // Without a notice this includes the grace time of about 200 ms.
    outcome.ms = double(timer.nsecsElapsed()) / 1e6;
    if (!done)
        outcome.notice = sync::SyncEngine::isRunning() ? QStringLiteral("no end within the time-out")
                                                       : lastSyncFailure + QStringLiteral(" (told before)");
    // Any other notice, such as one telling of a failure, ends the wait but does not make the pass
    // good.
    outcome.ok = done && outcome.notice == app::tr("sync_done");

    // A pass that timed out may still run: it must end before the next one.
    while (sync::SyncEngine::isRunning())
        pause(20);
    return outcome;
}

// Reads every folder and item whatever its status, trashed ones included. The fault count is added
// to, not reset, so a caller can sum over several calls.
Json Computer::localState(int* faults) {
    const auto guids = [](const storage::QueryResult& result) {
        QStringList out;
        for (const auto& row : result.rows)
            out << row.first().toString();
        return out;
    };
    const QStringList folderGuids = guids(query(QStringLiteral("select PassClassGUID from PassClass")));
    const QStringList itemGuids = guids(query(QStringLiteral("select PassItemGUID from PassItem")));
    // A set drops repeats: three GUIDs of which two are equal give a size of 2 against 3. However
    // many repeats there are, this check adds one fault; byGuid counts them singly.
    if (QSet<QString>(folderGuids.begin(), folderGuids.end()).size() != folderGuids.size() ||
        QSet<QString>(itemGuids.begin(), itemGuids.end()).size() != itemGuids.size())
        ++*faults;
    // The rows pass through the sync's own conversion, which gives them the wire form that
    // serviceState receives.
    Json folders = sync::SyncProtocol::objectsFromRows(run(storage::SyncStore::foldersByGuid(folderGuids)),
                                                       protocol::ObjectKind::Folder);
    Json items = sync::SyncProtocol::objectsFromRows(run(storage::SyncStore::itemsByGuid(itemGuids)),
                                                     protocol::ObjectKind::Item);
    for (Json& folder : folders)
        decryptTexts(folder, protocol::ObjectKind::Folder, faults);
    for (Json& item : items) {
        decryptTexts(item, protocol::ObjectKind::Item, faults);
        const QString guid = QString::fromStdString(item.at("GUID").get<std::string>());
        for (const auto kind : ATTACHMENTS) {
            const std::string flag(protocol::attachmentFlagKey(kind));
            if (item.value(flag, 0) != 1)
                continue;
            std::string value;
            try {
                const auto bytes = run(storage::AttachmentFiles::readAttachment(storageKind(kind), guid));
                value = bytes ? digest(*bytes).toStdString() : "<missing>";
            } catch (const std::exception&) {
                value = "<undecryptable>";
            }
            // Digests consist of hex digits, so a leading "<" can only be one of the markers. The
            // value is never empty here, which front() requires.
            if (value.front() == '<')
                ++*faults;
            item[flag + "Bytes"] = value;
        }
    }
    return Json{{"classes", byGuid(folders, faults)}, {"items", byGuid(items, faults)}};
}

// Fetches the manifest for the GUIDs, then the rows in as many requests as the protocol makes of
// them, then each flagged file. If the manifest or any row request fails, the result is a null
// value with one fault added, never a partial state.
Json Computer::serviceState(int* faults) {
    auto& client = service::ApiClient::instance();
    const QString base = QStringLiteral("v2/api/apps/");
    auto result =
        run(client.sendRequest(base + QStringLiteral("dataBase"), sync::SyncProtocol::manifestRequest()));
    // Only the body is moved out; the ok flag of the result is still read below.
    const auto envelope = protocol::readEnvelope(std::move(result.body));
    if (!result.ok || envelope.isServiceError() || !envelope.data) {
        ++*faults;
        return Json();
    }
    const auto manifest = protocol::readManifest(*envelope.data, protocol::NullStamp::AsZero);
    QStringList folderGuids, itemGuids;
    for (const auto& folder : manifest.classes)
        folderGuids << QString::fromStdString(folder.guid);
    for (const auto& item : manifest.items)
        itemGuids << QString::fromStdString(item.guid);
    Json folders = Json::array(), items = Json::array();
    const QString dataPath = base + QStringLiteral("data");
    for (const auto& fields : sync::SyncProtocol::rowDownloadRequests(dataPath, folderGuids, itemGuids)) {
        auto part = run(client.sendRequest(dataPath, fields));
        const auto reply = protocol::readEnvelope(std::move(part.body));
        if (!part.ok || reply.isServiceError() || !reply.data) {
            ++*faults;
            return Json();
        }
        auto rows = protocol::readRowDownload(*reply.data);
        for (auto& folder : rows.classes)
            folders.push_back(std::move(folder));
        for (auto& item : rows.items)
            items.push_back(std::move(item));
    }
    for (Json& folder : folders)
        decryptTexts(folder, protocol::ObjectKind::Folder, faults);
    // Holds the downloaded files while they are digested and is deleted with them on return.
    QTemporaryDir scratch;
    const QString userGuid = QString::fromStdString(manifest.userGuid);
    for (Json& item : items) {
        decryptTexts(item, protocol::ObjectKind::Item, faults);
        const QString guid = QString::fromStdString(item.at("GUID").get<std::string>());
        for (const auto kind : ATTACHMENTS) {
            const std::string flag(protocol::attachmentFlagKey(kind));
            if (item.value(flag, 0) != 1)
                continue;
            const auto transfer = sync::FileTransfer::of(guid, kind, 0);
            const QString target = scratch.filePath(transfer.file);
            // Stands unless the download and the opening of the file both succeed, so either
            // failure is counted as a missing file.
            std::string value = "<missing>";
            if (run(client.downloadFile(sync::SyncProtocol::fileDownloadUrl(userGuid, transfer), target))
                    .ok) {
                QFile file(target);
                try {
                    // The file arrives encrypted; the digest is taken of the clear bytes, as in
                    // localState, since equal content need not give equal cipher text.
                    if (file.open(QIODevice::ReadOnly))
                        value = digest(storage::FieldCipher::decryptBytes(file.readAll())).toStdString();
                } catch (const std::exception&) {
                    value = "<undecryptable>";
                }
            }
            if (value.front() == '<')
                ++*faults;
            item[flag + "Bytes"] = value;
        }
    }
    return Json{{"classes", byGuid(folders, faults)}, {"items", byGuid(items, faults)}};
}

} // namespace sorvel::bench::load
