/*
 * Runs the real main window and checks its size, its notices, the way from the welcome page to the
 * sign-in page and the change of language. Each test builds its own SorvelApp, but events,
 * translations, the log and the sign-in factory belong to the process and carry over between
 * tests. Service errors and new texts can reach the widgets through the event loop, so those
 * checks wait, while notices shown by a direct call are checked at once.
 */
#include "StartPage.h"
#include "AppEvents.h"
#include "AppLog.h"
#include "Notices.h"
#include "PageStack.h"
#include "SorvelApp.h"
#include "WelcomePage.h"

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTest>

using namespace sorvel::app;

class StartPageTest : public QObject {
    Q_OBJECT
private slots:
    // Set before the first window is made; Qt also builds its standard data paths from this name.
    void initTestCase() { QApplication::setApplicationName("Sorvel"); }
    void windowFrame();
    void serviceErrorIsLoggedAndShownOnce();
    void noticeReplacesNoticeOnScreen();
    void startUsingOpensSignInScreen();
    void languageSwitchReloadsTexts();
};

void StartPageTest::windowFrame() {
    SorvelApp app;
    app.resize(1600, 1000); // as a larger screen may have left it
    app.show();
    QCOMPARE(app.windowTitle(), QStringLiteral("Sorvel"));
    // 1200 x 800 where the screen has room for it; here (the test screen is
    // 800 x 800, narrower than that) the room there is, so that the window,
    // its title bar included, stays on the screen.
    const QRect area = app.screen()->availableGeometry();
    // On a wider screen the minimum would not have to be cut, and the checks below would no longer
    // test that case.
    QVERIFY(area.width() < 1200);
    const QSize frame = app.frameGeometry().size() - app.size();
    QCOMPARE(app.minimumSize(), QSize(1200, 800).boundedTo(area.size() - frame));
    QTRY_VERIFY(area.contains(app.frameGeometry()));
    // Smaller than the minimum in both directions, so Qt must hold the window at its minimum size.
    app.resize(300, 200);
    QCOMPARE(app.size(), app.minimumSize());
    // Every start shows the welcome page first.
    QCOMPARE(app.navigator()->top(), app.startPage());
    QVERIFY(qobject_cast<WelcomePage*>(app.startPage()->nested()->top()));
    auto* button = app.findChild<QPushButton*>("start_using");
    QVERIFY(button);
    QVERIFY(!button->text().isEmpty());
    QVERIFY(!app.findChild<QLabel*>("logo")->pixmap().isNull());
}

void StartPageTest::serviceErrorIsLoggedAndShownOnce() {
    SorvelApp app;
    app.show();
    QVERIFY(QTest::qWaitForWindowExposed(&app));
    AppEvents::instance().fireServiceError(-4, QStringLiteral("The service answered with an error."));
    // The event is delivered after the firing call returns, so the notice can appear only once the
    // event loop runs.
    QTRY_COMPARE(visibleNotices().size(), 1);
    QCOMPARE(visibleNotices().first()->kind(), NoticeKind::Failure);
    QCOMPARE(visibleNotices().first()->text(), QStringLiteral("The service answered with an error."));

    QFile log(AppLog::logFolder() + AppLog::fileNameFor(QDate::currentDate()));
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = log.readAll().split('\n');
    // One line and the empty rest after its line feed; handling the event twice would give three.
    // The count also needs the day's log to be empty when the test starts.
    QCOMPARE(lines.size(), 2);
    QVERIFY(lines[0].endsWith(" - [Http Error] The service answered with an error."));
}

void StartPageTest::noticeReplacesNoticeOnScreen() {
    SorvelApp app;
    app.show();
    showProgressNotice("syncing");
    QCOMPARE(visibleNotices().size(), 1);
    NoticeBox* progress = visibleNotices().first();
    // Top right, five from the edges.
    QCOMPARE(progress->geometry().right(), app.width() - 1 - 5);
    QCOMPARE(progress->y(), 5);
    showCornerNotice("Sync complete.");
    // Checked without running the event loop: the progress notice must be gone as soon as the call
    // for the next one returns.
    QCOMPARE(visibleNotices().size(), 1);
    QCOMPARE(visibleNotices().first()->kind(), NoticeKind::Corner);
    // Whole inside the window, five from the right edge, once it has its final size.
    QCOMPARE(visibleNotices().first()->geometry().right(), app.width() - 1 - 5);
    showSuccessNotice("copied");
    QCOMPARE(visibleNotices().size(), 1);
    NoticeBox* success = visibleNotices().first();
    QVERIFY(success->width() <= app.width() - 100);
    // Gone by itself after its two seconds and the fade.
    QTRY_VERIFY_WITH_TIMEOUT(visibleNotices().isEmpty(), 5000);
}

void StartPageTest::startUsingOpensSignInScreen() {
    SorvelApp app;
    app.show();
    QWidget* signIn = nullptr;
    // The factory is shared by the process and captures signIn by reference, so it must be cleared
    // before this test returns.
    StartPage::setSignInFactory([&](QWidget* parent) { return signIn = new QLabel("sign in", parent); });
    QTest::mouseClick(app.findChild<QPushButton*>("start_using"), Qt::LeftButton);
    QCOMPARE(app.startPage()->nested()->top(), signIn);
    QCOMPARE(app.startPage()->nested()->depth(), 1);
    StartPage::setSignInFactory({});
}

void StartPageTest::languageSwitchReloadsTexts() {
    SorvelApp app;
    // Starts from a fixed language, so that the result does not depend on the locale of the
    // machine.
    app.applyPlatformLocale(LocaleId::parse("en_US"));
    auto* button = app.findChild<QPushButton*>("start_using");
    const QString english = button->text();
    app.applyPlatformLocale(LocaleId::parse("ja_JP.UTF-8"));
    QCOMPARE(app.currentLocale().name(), QStringLiteral("ja_JP"));
    QTRY_VERIFY(button->text() != english);
    // Compared with the loaded table and not with a literal, so that the wording in the locale
    // file can change freely.
    QCOMPARE(button->text(), Translations::instance().text("start_using"));
    app.applyPlatformLocale(LocaleId::parse("zh_TW"));
    QCOMPARE(app.currentLocale().name(), QStringLiteral("zh_CN"));
    QTRY_COMPARE(button->text(), Translations::instance().text("start_using"));
}

QTEST_MAIN(StartPageTest)
#include "StartPageTest.moc"
