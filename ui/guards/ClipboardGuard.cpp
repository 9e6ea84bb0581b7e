/*
 * Puts text on the clipboard together with a random token and takes it off again later. copy
 * remembers the token and starts the timer; the timer, a lock, a sign-out and the quit signal all
 * lead to clearIfOurs, which compares the token on the clipboard with token_.
 */
#include "ClipboardGuard.h"

#include "AppEvents.h"
#include "SecurityPrefs.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMimeData>
#include <QUuid>

namespace sorvel::ui {

namespace {
const QString kMarker = QStringLiteral("application/x-sorvel-copy");
} // namespace

ClipboardGuard& ClipboardGuard::instance() {
    // Deliberately not deleted, so no destructor runs during static teardown, after the
    // application object is gone.
    static ClipboardGuard* guard = new ClipboardGuard;
    return *guard;
}

ClipboardGuard::ClipboardGuard() {
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, &ClipboardGuard::expire);
    auto& events = app::AppEvents::instance();
    connect(&events, &app::AppEvents::LockRequested, this, &ClipboardGuard::clearIfOurs);
    connect(&events, &app::AppEvents::SignOutRequested, this, &ClipboardGuard::clearIfOurs);
    connect(qApp, &QCoreApplication::aboutToQuit, this, &ClipboardGuard::clearIfOurs);
}

void ClipboardGuard::copy(const QString& value, bool secret) {
    // A fresh token for each copy means an older one no longer matches.
    token_ = QUuid::createUuid().toByteArray(QUuid::WithoutBraces);
    auto* mime = new QMimeData;
    mime->setText(value);
    if (secret)
        mime->setData(QStringLiteral("x-kde-passwordManagerHint"), QByteArrayLiteral("secret"));
    mime->setData(kMarker, token_);
    QGuiApplication::clipboard()->setMimeData(mime, QClipboard::Clipboard);
    const int seconds = app::SecurityPrefs::clipboardClearSeconds();
    // Starting a running timer restarts it, so each copy gets the full delay: 30 seconds become
    // 30000 ms. With a setting of 0, a clear still due from an earlier copy is cancelled.
    if (seconds > 0)
        timer_.start(seconds * 1000);
    else
        timer_.stop();
}

void ClipboardGuard::expire() {
    timer_.stop();
    clearIfOurs();
}

void ClipboardGuard::clearIfOurs() {
    if (token_.isEmpty())
        return;
    QClipboard* clipboard = QGuiApplication::clipboard();
    const QMimeData* now = clipboard->mimeData(QClipboard::Clipboard);
    if (now && now->hasFormat(kMarker) && now->data(kMarker) == token_)
        clipboard->clear(QClipboard::Clipboard);
    // Forgotten in either case: once the clipboard holds something else, later triggers have
    // nothing to do.
    token_.clear();
    timer_.stop();
}

} // namespace sorvel::ui
