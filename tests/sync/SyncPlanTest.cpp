/*
 * Checks how a sync is planned and how its requests are built. The planning tests feed a server
 * manifest and local stamps to SyncPlan::compare and check which rows and files go which way, and
 * in what order. The remaining tests turn database rows into upload JSON and build request fields
 * and URLs from the signed-in session and the client configuration. That session and configuration
 * are process-wide singletons, so requestFields sets them before the calls that read them and
 * drops the user again at the end.
 */
#include "SyncPlan.h"
#include "SyncError.h"
#include "SyncProtocol.h"

#include "ApiClient.h"
#include "SessionState.h"
#include "StorageError.h"
#include "protocol/Signing.h"

#include <QTest>

using namespace sorvel;
using namespace sorvel::sync;
using protocol::Attachment;
using protocol::Json;

namespace {

// Sets only the GUID and row stamp; a test that needs files fills in the flag and stamp pairs
// itself, as isAudio with audio.
protocol::ManifestItem remoteItem(const char* guid, double lastUpdate) {
    protocol::ManifestItem item;
    item.guid = guid;
    item.lastUpdate = lastUpdate;
    return item;
}

storage::SyncItemStamp localItem(const char* guid, double lastUpdate) {
    storage::SyncItemStamp item;
    item.guid = QString::fromLatin1(guid);
    item.lastUpdate = lastUpdate;
    return item;
}

QStringList names(const QList<FileTransfer>& transfers) {
    QStringList out;
    for (const auto& t : transfers)
        out << t.file + QLatin1Char('@') + QString::number(t.timestamp, 'f', 3);
    return out;
}

} // namespace

// Qt Test finds the tests through the private slots and pairs a slot with its data by the _data
// suffix. Q_OBJECT in a .cpp file needs the generated moc file included at the end.
class SyncPlanTest : public QObject {
    Q_OBJECT
private slots:
    void sameToHundredths_data();
    void sameToHundredths();
    void foldersAndItemsKeepTheirOrder();
    void filesAreComparedApartFromRows();
    void storedStamps();
    void uploadObjectsKeepKeyOrderAndTypes();
    void requestFields();
};

// The newer column holds the expected return value: true when a, cut to two decimals, is greater
// than b cut the same way. For example .13 against .129 compares .13 with .12 and gives true,
// while .129 against .121 compares .12 with .12 and gives false.
void SyncPlanTest::sameToHundredths_data() {
    QTest::addColumn<double>("a");
    QTest::addColumn<double>("b");
    QTest::addColumn<bool>("newer");
    QTest::newRow("third decimal only") << 1700000000.129 << 1700000000.121 << false;
    QTest::newRow("cut, not rounded") << 1700000000.999 << 1700000000.99 << false;
    QTest::newRow("second decimal") << 1700000000.13 << 1700000000.129 << true;
    QTest::newRow("older") << 1700000000.1 << 1700000000.2 << false;
    QTest::newRow("whole against fraction") << 1700000001.0 << 1700000000.99 << true;
    QTest::newRow("zero against stamp") << 0.0 << 1700000000.5 << false;
    QTest::newRow("stamp against zero") << 1700000000.5 << 0.0 << true;
    QTest::newRow("equal") << 1700000000.25 << 1700000000.25 << false;
}

void SyncPlanTest::sameToHundredths() {
    QFETCH(double, a);
    QFETCH(double, b);
    QFETCH(bool, newer);
    QCOMPARE(SyncPlan::sameToHundredths(a, b), newer);
}

// Covers the four cases for a row: only there, newer there, newer here and equal, plus rows only
// here. The manifest and the local lists are deliberately in different orders, so the expected
// results show which list's order is kept.
void SyncPlanTest::foldersAndItemsKeepTheirOrder() {
    protocol::ServerManifest manifest;
    manifest.classes = {
        {"F-REMOTE-ONLY", 5.0}, {"F-NEWER-THERE", 9.0}, {"F-NEWER-HERE", 1.0}, {"F-SAME", 3.0}};
    manifest.items = {remoteItem("I-NEWER-HERE", 1.0), remoteItem("I-REMOTE-ONLY", 2.0),
                      remoteItem("I-SAME", 4.0), remoteItem("I-NEWER-THERE", 8.0)};
    // F-LOCAL-A has a null stamp and is still expected among the uploads: a folder missing from
    // the manifest goes up whatever its stamp.
    const QList<storage::SyncFolderStamp> folders{{"F-LOCAL-B", 1.0},
                                                  {"F-NEWER-HERE", 2.0},
                                                  {"F-SAME", 3.0},
                                                  {"F-NEWER-THERE", 8.0},
                                                  {"F-LOCAL-A", QVariant()}};
    const QList<storage::SyncItemStamp> items{localItem("I-LOCAL-Z", 1.0), localItem("I-NEWER-THERE", 7.0),
                                              localItem("I-SAME", 4.0), localItem("I-NEWER-HERE", 2.0),
                                              localItem("I-LOCAL-A", 1.0)};
    const SyncPlan plan = SyncPlan::compare(manifest, folders, items);
    // F-NEWER-THERE has 9.0 in the manifest against 8.0 here, so it comes down. F-SAME has 3.0 on
    // both sides and is in neither list.
    QCOMPARE(plan.foldersToLocal, (QStringList{"F-REMOTE-ONLY", "F-NEWER-THERE"}));
    // Manifest order first, then the local-only rows in database order.
    QCOMPARE(plan.foldersToServer, (QStringList{"F-NEWER-HERE", "F-LOCAL-B", "F-LOCAL-A"}));
    QCOMPARE(plan.itemsToLocal, (QStringList{"I-REMOTE-ONLY", "I-NEWER-THERE"}));
    QCOMPARE(plan.itemsToServer, (QStringList{"I-NEWER-HERE", "I-LOCAL-Z", "I-LOCAL-A"}));
    // The counts are the sizes of the lists: three folders to the server and two to local, the
    // same for items, and no files because no item here has one.
    QCOMPARE(plan.countsLine(), QStringLiteral("Sync data: CTS3, CTL2, ITS3, ITL2, FTS0, FTL0"));
    QCOMPARE(SyncPlan::compare({}, {}, {}).countsLine(),
             QStringLiteral("Sync data: CTS0, CTL0, ITS0, ITL0, FTS0, FTL0"));
}

// A row and its files are decided separately, so an item can send its row one way and a file the
// other. The three manifest items and three local ones each exercise a different mix.
void SyncPlanTest::filesAreComparedApartFromRows() {
    protocol::ServerManifest manifest;
    auto newThere = remoteItem("NEW-THERE", 5.0);
    newThere.isImage = 1;
    newThere.image = 10.5;
    newThere.isPhoto = 1;
    newThere.photo = 11.0;
    newThere.isAudio = 1;
    newThere.audio = 12.0;
    // Equal rows keep SHARED out of both item lists. Its image is 21.0 here against 20.0 there and
    // goes up; its audio is 30.009 against 30.001, both 30.00 when cut, and does not move.
    auto shared = remoteItem("SHARED", 5.0); // equal rows
    shared.isImage = 1;
    shared.image = 20.0;
    shared.isAudio = 1;
    shared.audio = 30.009;                      // the same hundredths as here
    // The row goes up because 2.0 here beats 1.0 there, yet the audio comes down because 40.0
    // there beats 39.0 here.
    auto uploadRow = remoteItem("ROW-UP", 1.0); // row newer here, file newer there
    uploadRow.isAudio = 1;
    uploadRow.audio = 40.0;
    manifest.items = {newThere, shared, uploadRow};

    auto localShared = localItem("SHARED", 5.0);
    localShared.isImage = 1;
    localShared.image = 21.0;
    localShared.isAudio = 1;
    localShared.audio = 30.001;
    auto localRow = localItem("ROW-UP", 2.0);
    localRow.isAudio = 1;
    localRow.audio = 39.0;
    // With no manifest entry to compare against, the row and both of its files are expected to go
    // up.
    auto localOnly = localItem("LOCAL-ONLY", 1.0);
    localOnly.isImage = 1;
    localOnly.image = QStringLiteral("3.5"); // a stamp kept as text still reads as a number
    localOnly.isAudio = 1;
    localOnly.audio = 4.0;
    const SyncPlan plan = SyncPlan::compare(manifest, {}, {localShared, localRow, localOnly});

    QCOMPARE(plan.itemsToLocal, (QStringList{"NEW-THERE"}));
    QCOMPARE(plan.itemsToServer, (QStringList{"ROW-UP", "LOCAL-ONLY"}));
    // Audio, image, photo; each transfer carries the stamp of the side with the newer file.
    QCOMPARE(names(plan.filesToLocal), (QStringList{"NEW-THERE_a.l@12.000", "NEW-THERE_i.l@10.500",
                                                    "NEW-THERE_p.l@11.000", "ROW-UP_a.l@40.000"}));
    // LOCAL-ONLY lists audio before image although the image was filled in first: the order comes
    // from the kind of file, not from the stamps or the assignments above.
    QCOMPARE(names(plan.filesToServer),
             (QStringList{"SHARED_i.l@21.000", "LOCAL-ONLY_a.l@4.000", "LOCAL-ONLY_i.l@3.500"}));
    const FileTransfer& first = plan.filesToLocal.first();
    QCOMPARE(first.guid, QStringLiteral("NEW-THERE"));
    QCOMPARE(first.type, QStringLiteral("audio"));
}

// A stamp column can hold null, an integer or text. Null counts as 0, so it loses against any
// positive stamp, and numeric text is converted. Text that is not a number throws StorageError
// instead of passing as 0, which would make the row look older than it is.
void SyncPlanTest::storedStamps() {
    QCOMPARE(SyncPlan::stampValue(QVariant()), 0.0);
    QCOMPARE(SyncPlan::stampValue(QVariant(qint64(1700000000))), 1700000000.0);
    QCOMPARE(SyncPlan::stampValue(QVariant(QStringLiteral("1700000000.25"))), 1700000000.25);
    QVERIFY_THROWS_EXCEPTION(storage::StorageError, SyncPlan::stampValue(QVariant(QString())));
    QVERIFY_THROWS_EXCEPTION(storage::StorageError, SyncPlan::stampValue(QVariant(QStringLiteral("soon"))));
}

void SyncPlanTest::uploadObjectsKeepKeyOrderAndTypes() {
    storage::QueryResult folders;
    // Columns in another order than the keys: the keys' order wins.
    folders.columns = {"status", "GUID", "name", "order", "color", "icon", "lastUpdate"};
    // Values follow the columns list above by position, so the two must be changed together. The
    // integer lastUpdate has to come out as 1700000000.0, while status stays the integer 3 and the
    // null order stays null.
    folders.rows = {{qint64(3), "F1", "c2lwaGVy", QVariant(), "42A5F5", "W", qint64(1700000000)}};
    const std::string field = protocol::encodeRowsField(
        "classes", SyncProtocol::objectsFromRows(folders, protocol::ObjectKind::Folder));
    // One folder is still an object holding an array; a whole-second stamp stays a real.
    QCOMPARE(
        QString::fromStdString(field),
        QStringLiteral(
            R"({"classes":[{"GUID":"F1","name":"c2lwaGVy","order":null,"color":"42A5F5","icon":"W","lastUpdate":1700000000.0,"status":3}]})"));

    storage::QueryResult items;
    items.columns = {"classGUID", "GUID",    "name",    "order",   "color",      "icon",  "loginName",
                     "password",  "url",     "other1",  "other2",  "other3",     "image", "audio",
                     "photo",     "isImage", "isAudio", "isPhoto", "lastUpdate", "status"};
    // Covers the mixed types of an item row: the integer image stamp 0 must become 0.0, the null
    // photo and classGUID stay null, and the isImage, isAudio and isPhoto flags stay integers.
    items.rows = {{QVariant(), "I1",      "n",       qint64(2),     "42A5F5",
                   "T",        "l",       "p",       "u",           "",
                   "",         "",        qint64(0), 1700000000.5,  QVariant(),
                   qint64(0),  qint64(1), qint64(0), 1700000000.25, qint64(1)}};
    const Json objects = SyncProtocol::objectsFromRows(items, protocol::ObjectKind::Item);
    QCOMPARE(
        QString::fromStdString(objects.dump()),
        QStringLiteral(R"([{"classGUID":null,"GUID":"I1","name":"n","order":2,"color":"42A5F5","icon":"T",)"
                       R"("loginName":"l","password":"p","url":"u","other1":"","other2":"","other3":"",)"
                       R"("image":0.0,"audio":1700000000.5,"photo":null,"isImage":0,"isAudio":1,"isPhoto":0,)"
                       R"("lastUpdate":1700000000.25,"status":1}])"));
    // checkObject is expected to return a value that tests false for this object, so what
    // objectsFromRows builds also meets the protocol's own check for uploads.
    QVERIFY(!protocol::checkObject(objects.at(0), protocol::ObjectKind::Item, protocol::Direction::Upload));
}

void SyncPlanTest::requestFields() {
    // Clears the user first because the session is shared by the whole process; without one,
    // building a request must throw instead of sending blank credentials.
    app::SessionState::instance().currentUser.reset();
    QVERIFY_THROWS_EXCEPTION(SyncError, SyncProtocol::manifestRequest());
    app::SessionState::instance().currentUser = app::CurrentUser{"Ann@Example.com", "pw", ""};
    app::SessionState::instance().sessionToken = QStringLiteral("t0k");
    service::ServiceConfig config;
    // The path /base/ matters: the URLs expected below start with it, and the request line
    // measured in the loop spells it out by hand.
    config.serviceBaseUrl = QUrl("https://sync.example.org/base/");
    config.signingSecret = "0123456789abcdef";
    service::ApiClient::instance().setConfig(config);

    // A list with nothing to ask for keeps its field with an empty value, so classes is still sent
    // when only items are wanted.
    const protocol::Fields onlyItems = SyncProtocol::rowDownloadRequest({}, {"A", "B"});
    QCOMPARE(onlyItems,
             (protocol::Fields{
                 {"email", "Ann@Example.com"}, {"token", "t0k"}, {"classes", ""}, {"items", "A,B"}}));

    // The transfer derives its file name from GUID and kind: the audio suffix _a.l is added to the
    // GUID. The stamp goes out as the text 1700000000.0, keeping one decimal for a whole second.
    const auto audio =
        FileTransfer::of("0A1B2C3D-0000-4000-8000-00000000000F", Attachment::Audio, 1700000000.0);
    QCOMPARE(SyncProtocol::fileUploadRequest(audio),
             (protocol::Fields{{"email", "Ann@Example.com"},
                               {"token", "t0k"},
                               {"file", "0A1B2C3D-0000-4000-8000-00000000000F_a.l"},
                               {"guid", "0A1B2C3D-0000-4000-8000-00000000000F"},
                               {"type", "audio"},
                               {"timestamp", "1700000000.0"}}));
    const QUrl download = SyncProtocol::fileDownloadUrl("5D6E7F80-0000-4000-8000-000000000001", audio);
    QCOMPARE(download.toString(),
             QStringLiteral("https://sync.example.org/base/upload/5D6E7F80-0000-4000-8000-000000000001/"
                            "0A1B2C3D-0000-4000-8000-00000000000F_a.l"));
    QVERIFY(!download.hasQuery());
    // Whatever the service calls the account, it stays one path segment without a query.
    const QUrl odd = SyncProtocol::fileDownloadUrl("../x?y", audio);
    // Put in unescaped, the question mark would start a query and the leading ../ would climb out
    // of upload.
    QVERIFY(!odd.hasQuery());
    QVERIFY(odd.path().startsWith("/base/upload/"));
    QCOMPARE(SyncProtocol::fileUploadUrl().toString(),
             QStringLiteral("https://sync.example.org/base/v2/api/apps/dataFileUpload"));

    // Long lists go as several GETs, each line short enough, folders first,
    // every GUID once and in order.
    const QString data = QStringLiteral("v2/api/apps/data");
    // Builds 100 folder and 400 item GUIDs of 36 characters each. The index is padded with zeros
    // to 12 digits, so 7 ends in 000000000007, and the fourth group, 8000 or 9000, keeps the two
    // sets apart.
    QStringList folders, items;
    for (int i = 0; i < 100; ++i)
        folders << QStringLiteral("0A1B2C3D-0000-4000-8000-%1").arg(i, 12, 10, QLatin1Char('0'));
    for (int i = 0; i < 400; ++i)
        items << QStringLiteral("0A1B2C3D-0000-4000-9000-%1").arg(i, 12, 10, QLatin1Char('0'));
    // Lists that fit in one line give exactly the request rowDownloadRequest would build, and two
    // empty lists give no request at all.
    QCOMPARE(SyncProtocol::rowDownloadRequests(data, {}, {"A", "B"}),
             QList<protocol::Fields>{SyncProtocol::rowDownloadRequest({}, {"A", "B"})});
    QVERIFY(SyncProtocol::rowDownloadRequests(data, {}, {}).isEmpty());
    const QList<protocol::Fields> requests = SyncProtocol::rowDownloadRequests(data, folders, items);
    QVERIFY(requests.size() >= 4);
    QStringList sentFolders, sentItems;
    for (const protocol::Fields& request : requests) {
        // Works on a copy, because the timestamp fields are added only at sending and still count
        // towards the line. The real line is measured with them included.
        protocol::Fields signedFields = request;
        protocol::addTimestamp(signedFields);
        const auto line = static_cast<size_t>(
            QByteArray("GET /base/" + data.toLatin1() + "?" +
                       QByteArray::fromStdString(protocol::encodeQuery(signedFields)) + " HTTP/1.1")
                .size());
        QVERIFY2(line <= SyncProtocol::MAX_REQUEST_LINE, qPrintable(QString::number(line)));
        // requestLineLength takes the request without its timestamp, so it must already allow for
        // what signing adds; it may overestimate the real line but not fall below it.
        QVERIFY(line <= SyncProtocol::requestLineLength(data, request));
        // Full: one more GUID would not have fitted.
        if (&request != &requests.last())
            QVERIFY(SyncProtocol::requestLineLength(data, request) + 40 > SyncProtocol::MAX_REQUEST_LINE);
        // The lists are read by position below, after email and token, so this order is checked
        // first.
        QCOMPARE(request.at(2).first, std::string("classes"));
        QCOMPARE(request.at(3).first, std::string("items"));
        for (const auto& [list, value] :
             {std::pair{&sentFolders, request.at(2).second}, std::pair{&sentItems, request.at(3).second}})
            if (!value.empty())
                *list << QString::fromStdString(value).split(QLatin1Char(','));
        // Both lists of this request are already added here, so one request may carry the last
        // folders and the first items, but no item may go before the folders are complete.
        QVERIFY(sentItems.isEmpty() || sentFolders.size() == folders.size());
    }
    // Comparing whole lists catches a lost, repeated or reordered GUID at the borders between
    // requests.
    QCOMPARE(sentFolders, folders);
    QCOMPARE(sentItems, items);
    app::SessionState::instance().currentUser.reset();
}

// Runs with a QCoreApplication only, as nothing here needs a window.
QTEST_GUILESS_MAIN(SyncPlanTest)
#include "SyncPlanTest.moc"
