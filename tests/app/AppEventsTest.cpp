/*
 * Checks that events fired on the shared AppEvents instance reach receivers only once control is
 * back in the event loop, in firing order, and only if the receiver was subscribed both at firing
 * and at delivery. Connections made with connect and with subscribe are both covered. The instance
 * outlives each test, so every handler is tied to a QObject whose destruction ends the connection.
 */
#include "AppEvents.h"

#include <QSignalSpy>
#include <QTest>

using namespace sorvel::app;

class AppEventsTest : public QObject {
    Q_OBJECT
private slots:
    void deliveredLaterInFiringOrder();
    void cancelledSubscriptionReceivesNothing();
    void subscribersGetWhatWasFiredWhileSubscribed();
};

void AppEventsTest::deliveredLaterInFiringOrder() {
    AppEvents& events = AppEvents::instance();
    QStringList seen;
    // Declared after seen and so destroyed before it: the connections end while the list their
    // handlers write to still exists.
    QObject owner;
    connect(&events, &AppEvents::InfoNotice, &owner, [&](const QString& t) { seen << "info:" + t; });
    connect(&events, &AppEvents::ItemAdded, &owner,
            [&](qint64 id) { seen << "item:" + QString::number(id); });
    connect(&events, &AppEvents::ServiceError, &owner,
            [&](int code, const QString& t) { seen << QStringLiteral("err:%1:%2").arg(code).arg(t); });

    events.fireInfoNotice("a");
    events.fireItemAdded(7);
    events.fireServiceError(-4, "boom");
    events.fireInfoNotice("b");
    QVERIFY(seen.isEmpty()); // never inside the firing call
    QTRY_COMPARE(seen.size(), 4);
    QCOMPARE(seen, QStringList({"info:a", "item:7", "err:-4:boom", "info:b"}));
}

void AppEventsTest::cancelledSubscriptionReceivesNothing() {
    AppEvents& events = AppEvents::instance();
    int calls = 0;
    auto* owner = new QObject;
    connect(&events, &AppEvents::FoldersChanged, owner, [&] { ++calls; });
    // A second receiver that outlives owner. Its count reaching 1 proves that the event was
    // delivered, so calls staying at 0 is due to the deletion.
    QSignalSpy spy(&events, &AppEvents::FoldersChanged);
    events.fireFoldersChanged();
    delete owner; // the page closed before delivery
    QTRY_COMPARE(spy.count(), 1);
    QCOMPARE(calls, 0);
}

// Receivers are those subscribed when an event was fired, still subscribed
// when it is delivered.
void AppEventsTest::subscribersGetWhatWasFiredWhileSubscribed() {
    AppEvents& events = AppEvents::instance();
    QStringList seen;
    QObject early, late, leaving;
    events.subscribe(&AppEvents::InfoNotice, &early, [&](const QString& t) { seen << "early:" + t; });
    events.subscribe(&AppEvents::LockRequested, &early, [&] { seen << "early:lock"; });
    events.subscribe(&AppEvents::InfoNotice, &leaving, [&](const QString& t) { seen << "leaving:" + t; });
    events.fireInfoNotice("a");
    events.fireLockRequested();
    // Subscribed after those were fired, before they were delivered; a slot
    // may leave out the arguments.
    events.subscribe(&AppEvents::InfoNotice, &late, [&] { seen << "late"; });
    events.subscribe(&AppEvents::LockRequested, &late, [&] { seen << "late:lock"; });
    disconnect(&events, nullptr, &leaving, nullptr);
    events.fireInfoNotice("b");
    QVERIFY(seen.isEmpty());
    QCoreApplication::processEvents();
    // "late" came after "a" and the lock were fired, so it gets only "b"; "leaving" was there for
    // "a" but left before delivery.
    QCOMPARE(seen, QStringList({"early:a", "early:lock", "early:b", "late"}));
}

QTEST_GUILESS_MAIN(AppEventsTest)
#include "AppEventsTest.moc"
