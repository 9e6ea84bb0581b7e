#pragma once

// One simulated computer of the load and crash harnesses: a process of its own
// (the vault, the session and the service client are per process), signed in
// to one account, making small random changes through the stores and running
// real sync passes through the sync engine.

#include "protocol/WireObjects.h"

#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include <map>
#include <random>
#include <string>

class QNetworkAccessManager;
class QNetworkReply;

namespace sorvel::bench::load {

using Json = protocol::Json;

// Times every request the service client sends, by kind ("dataBase", "data",
// "dataItemUpload", "fileDownload", ...), and counts the failed ones by kind
// and cause ("dataItemUpload http503", "data code 5000", "dataBase network").
class RequestClock : public QObject {
public:
    RequestClock();
    ~RequestClock() override;
    std::map<std::string, std::vector<double>> millis;
    std::map<std::string, int> errors;
    // Requests sent and not answered yet, "kind (age ms)".
    QStringList pending() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void finished(QNetworkReply* reply);
    QElapsedTimer clock_;
    QSet<QNetworkAccessManager*> hooked_;
    QHash<QObject*, qint64> started_;
};

struct PassOutcome {
    bool ok = false;
    double ms = 0;
    QString notice; // the notice the pass ended with
};

class Computer {
public:
    Computer(QString email, QString password, int index, quint32 seed);

    // Points the service client at the service; no keyring, always online, English notices.
    static void setUp(const QString& serviceUrl);

    // Creates the account (when asked) and signs in; the vault is open afterwards.
    bool signIn(bool create);
    // Opens the vault of the signed-in user again, as a restarted program does.
    bool reopen();

    // One random small change: add (sometimes with a picture), edit, trash,
    // restore, move, attach, or a new folder. Returns its name. Heavy changes
    // are mostly new items with pictures and new attachments, of up to 200 KB.
    QString change(bool heavy = false);
    // One requested pass, waited for up to timeoutMs.
    static PassOutcome pass(int timeoutMs = 60000);

    // Every folder and item of the vault in wire form with the texts
    // decrypted and the attachment bytes as a digest, by GUID; faults
    // (undecryptable fields, unreadable attachment files, a GUID twice) are
    // counted in `faults`.
    Json localState(int* faults);
    // The same of the service, read with the account's session.
    Json serviceState(int* faults);
    // Names this computer gave to the rows it added.
    const QStringList& created() const { return created_; }

private:
    QString email_;
    QString password_;
    int index_;
    std::mt19937 random_;
    int serial_ = 0;
    QStringList created_;
};

// Waits in the event loop.
void pause(int ms);

} // namespace sorvel::bench::load
