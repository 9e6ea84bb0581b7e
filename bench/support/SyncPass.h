#pragma once

// For the benchmarks that synchronise with a real sorvel-server.

#include "../../tests/support/ClientSetup.h"
#include "AppEvents.h"
#include "SyncEngine.h"
#include "Translations.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <memory>

namespace sorvel::bench {

// The client and the sync engine pointed at a service, always online.
inline void useService(const QString& baseUrl, const QByteArray& secret) {
    test::pointClientAt(baseUrl, secret);
    sync::SyncEngine::setReachability(std::make_shared<test::AlwaysOnline>());
    app::Translations::instance().loadTranslations({"en", {}, "US"});
}

// One requested pass; its seconds, or -1 when it did not end with success.
// The wait runs the event loop without pauses, as the program's does: request
// bodies reach the network thread through it chunk by chunk, and a wait that
// slept between its turns made uploads look several times slower.
inline double timedPass(QString* notice = nullptr) {
    QEventLoop loop;
    QString told;
    auto& events = app::AppEvents::instance();
    const auto info = QObject::connect(&events, &app::AppEvents::InfoNotice, &loop, [&](const QString& text) {
        told = text;
        loop.quit();
    });
    const auto failure = QObject::connect(&events, &app::AppEvents::FailureNotice, &loop, [&](const QString& text) {
        told = QStringLiteral("failed: ") + text;
        loop.quit();
    });
    QTimer::singleShot(1800000, &loop, &QEventLoop::quit);
    QElapsedTimer timer;
    timer.start();
    sync::SyncEngine::requestSync();
    loop.exec();
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    QObject::disconnect(info);
    QObject::disconnect(failure);
    if (notice)
        *notice = told;
    return told == app::tr("sync_done") ? seconds : -1;
}

} // namespace sorvel::bench
