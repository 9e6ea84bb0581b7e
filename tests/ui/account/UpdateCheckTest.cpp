/*
 * Tests how a version reply turns into an offer to update, with a local recording server answering
 * the requests. A networked test sets server_.reply, awaits the check and then compares the
 * returned value, the info kept in SessionState or the request the server recorded. The server and
 * the session outlive a single test, so the one that changes the reply status sets it back. The
 * dialog test needs no server: it builds the dialog from a VersionInfo made by hand.
 */
#include "UpdateCheck.h"
#include "../../service/RecordingServer.h"
#include "../../support/AwaitTask.h"
#include "../../support/ClientSetup.h"
#include "ApiClient.h"
#include "SessionState.h"
#include "account/UpdateDialog.h"

#include <QPushButton>
#include <QTest>

using namespace sorvel;
using namespace sorvel::service;
using sorvel::test::await;

class UpdateCheckTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void versionComparison_data();
    void versionComparison();
    void checkReadsReplyAndSignsInKeyOrder();
    void unreadableOrFailedCheckKeepsEarlierInfo();
    void mandatoryUpdateHasNoCancel();

private:
    RecordingServer server_;
};

void UpdateCheckTest::initTestCase() {
    test::pointClientAt(server_.baseUrl(), "0123456789abcdef");
}

// The rows fit a comparison of decimal numbers with 1.0: "1.10" equals 1.1 and is newer, "1.00"
// equals 1.0 and is not, and "1.0.1" is no decimal number and so counts as not newer.
void UpdateCheckTest::versionComparison_data() {
    QTest::addColumn<QString>("version");
    QTest::addColumn<bool>("newer");
    QTest::newRow("1.1") << "1.1" << true;
    QTest::newRow("2.0") << "2.0" << true;
    QTest::newRow("1.0") << "1.0" << false;
    QTest::newRow("0.9") << "0.9" << false;
    QTest::newRow("1.10 is 1.1") << "1.10" << true;
    QTest::newRow("1.00") << "1.00" << false;
    QTest::newRow("three parts") << "1.0.1" << false;
    QTest::newRow("words") << "new" << false;
    QTest::newRow("empty") << "" << false;
}

void UpdateCheckTest::versionComparison() {
    QFETCH(QString, version);
    QFETCH(bool, newer);
    QCOMPARE(UpdateCheck::isNewer(version), newer);
}

void UpdateCheckTest::checkReadsReplyAndSignsInKeyOrder() {
    server_.reply.body = R"({"error_code":0,"error_message":null,"data":{"version":"1.1","upgrade_url":)"
                         R"("https://example.com/get","help_url":"https://example.com/help","force":1,)"
                         R"("status":1,"message":"hi","contact_url":null}})";
    const auto info = await(UpdateCheck::checkForUpdate());
    QVERIFY(info);
    QCOMPARE(info->force, std::optional<qint64>(1));
    QCOMPARE(app::SessionState::instance().updateInfo->helpUrl,
             std::optional<QString>("https://example.com/help"));
    const QByteArray request = server_.requests.last();
    QVERIFY(request.startsWith("POST /v2/api/apps/versionInfo "));
    // Parts in the order the fields were built, "ts" last.
    QStringList names;
    // Each form part names its field in a header line. The 6 skips the characters of name=" and
    // the text up to the next quote is the field.
    for (const QByteArray& line : request.split('\n'))
        if (line.contains("name=\""))
            names << QString::fromLatin1(line.mid(line.indexOf("name=\"") + 6).split('"').first());
    QCOMPARE(names, QStringList({"name", "device_id", "device", "device_type", "device_version", "ts"}));

    // A version that is not newer gives an empty result, yet the session still takes over the
    // reply.
    server_.reply.body = R"({"error_code":0,"data":{"version":"1.0.1"}})";
    QVERIFY(!await(UpdateCheck::checkForUpdate()));
    QCOMPARE(app::SessionState::instance().updateInfo->version, std::optional<QString>("1.0.1"));
}

void UpdateCheckTest::unreadableOrFailedCheckKeepsEarlierInfo() {
    app::SessionState::instance().updateInfo =
        app::VersionInfo{QString("1.0"), {}, QString("https://h/"), {}};
    // 9.0 would count as newer, so the empty result comes from force being a string instead of a
    // number.
    server_.reply.body = R"({"error_code":0,"data":{"version":"9.0","force":"1"}})";
    QVERIFY(!await(UpdateCheck::checkForUpdate()));
    server_.reply.status = 503;
    QVERIFY(!await(UpdateCheck::checkForUpdate()));
    server_.reply.status = 200;
    // This helpUrl can only be the one seeded above, as the reply carries none.
    QCOMPARE(app::SessionState::instance().updateInfo->helpUrl, std::optional<QString>("https://h/"));
    QVERIFY(UpdateCheck::isWebUrl("https://example.com/x"));
    QVERIFY(!UpdateCheck::isWebUrl("file:///etc/passwd"));
    QVERIFY(!UpdateCheck::isWebUrl("javascript:alert(1)"));
}

void UpdateCheckTest::mandatoryUpdateHasNoCancel() {
    app::VersionInfo info{QString("2.0"), QString("https://example.com/get"), {}, 1};
    ui::UpdateDialog forced(info);
    QVERIFY(forced.isMandatory());
    QVERIFY(!forced.cancelButton());
    forced.show();
    forced.reject(); // Escape does not dismiss it
    QVERIFY(forced.isVisible());

    info.force = 0;
    ui::UpdateDialog optional(info);
    QVERIFY(optional.cancelButton());
    optional.show();
    QTest::mouseClick(optional.cancelButton(), Qt::LeftButton);
    QVERIFY(!optional.isVisible());
}

QTEST_MAIN(UpdateCheckTest)
#include "UpdateCheckTest.moc"
