// The voice-note dialog: its state rules driven by a stand-in recorder and a
// hand-driven clock, and a real take from a virtual microphone through the
// editor into the encrypted attachment file, the detail view's player and a
// second computer.

#include "../../support/AwaitTask.h"
#include "../../support/ClientSetup.h"
#include "../../support/ServiceProcess.h"
#include "../../support/VaultFlow.h"
#include "AccountOps.h"
#include "AppEvents.h"
#include "AppLog.h"
#include "AttachmentFiles.h"
#include "FolderStore.h"
#include "ItemStore.h"
#include "Notices.h"
#include "SessionState.h"
#include "SyncEngine.h"
#include "SyncHooks.h"
#include "Translations.h"
#include "VaultDatabase.h"
#include "detail/DetailPane.h"
#include "editor/AudioRecordDialog.h"
#include "editor/ItemEditor.h"
#include "vault/FolderPane.h"
#include "vault/ItemListPane.h"
#include "vault/TileList.h"
#include "vault/VaultScreen.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QAudioDevice>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QMediaDevices>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <sqlite3.h>

#include <csignal>
#include <memory>

using namespace sorvel;
using namespace sorvel::ui;
using namespace Qt::StringLiterals;
using sorvel::test::await;

namespace {

// Set in the copy of this program that checks the dialog with no audio server.
constexpr const char* kNoServerChild = "SORVEL_AUDIO_TEST_NO_SERVER";

// Stands in for the microphone: answers synchronously, writes a small file per
// take and tells whether the previous one was still there.
class FakeRecorder : public VoiceRecorder {
public:
    // The flag is shared with the test so that it can still be read after the dialog has destroyed
    // the recorder. It must not be null, since the destructor writes through it.
    explicit FakeRecorder(std::shared_ptr<bool> released)
        : released_(std::move(released)) {}
    ~FakeRecorder() override { *released_ = true; }

    // The three yes answers let a press on the record button go on to start() on any machine.
    bool microphoneAllowed() override { return true; }
    bool aacLcSupported() const override { return true; }
    bool hasInputDevice() const override { return true; }
    void start(const QString& path) override {
        // Looked up before the file is opened, because opening for writing would create it and
        // hide the answer.
        earlierTakeFound = QFile::exists(path);
        path_ = path;
        QFile take(path);
        if (take.open(QIODevice::WriteOnly))
            take.write("take " + QByteArray::number(++takes));
        // Sent before start() returns, so a test finds the dialog's state settled right after the
        // click. The file is closed when start() returns, which lets a test read it while the take
        // is still running.
        emit stateChanged(State::Record);
    }
    // Reports the stop at once, before handing over the path. The real recorder reports it later,
    // which realTakeIsStoredWithTheItem() covers.
    QString stop() override {
        emit stateChanged(State::Stop);
        return path_;
    }
    // Lets a test change the recorder's state without a press on the button, as when a device
    // stops by itself.
    void report(State state) { emit stateChanged(state); }

    // Counts the takes and goes into the file, so "take 1" and "take 2" tell which one is on disk.
    int takes = 0;
    bool earlierTakeFound = false;

private:
    std::shared_ptr<bool> released_;
    QString path_;
};

// A missing or unreadable file gives an empty array, so comparing with expected contents fails for
// it too.
QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The file is closed on return, so the bytes can be read back by the next statement.
void writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// Runs a program and gives its standard output and error, or none when it
// could not run or failed.
std::optional<QString> runTool(const QString& program, const QStringList& args) {
    // Looks the program up first, so a tool that is not installed counts as no result and the
    // caller can skip or report it.
    const QString path = QStandardPaths::findExecutable(program);
    if (path.isEmpty())
        return std::nullopt;
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(path, args);
    // waitForFinished() is also false when the program could not start. The limit is 60 seconds,
    // and a crash counts as a failure like a non-zero exit code.
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0)
        return std::nullopt;
    return QString::fromUtf8(process.readAll());
}

// Streams that programs have open on the audio server: "source-outputs", one
// per open microphone, or "sink-inputs", one per open player. The virtual
// microphone's own stream from its master is not a program's.
int programStreams(const QString& kind) {
    // Counts the word in pactl's short list, where it marks a stream opened by a client program.
    // If pactl fails the result is -1, which matches neither the 0 nor the 1 that the tests
    // expect.
    const auto list = runTool(u"pactl"_s, {u"list"_s, u"short"_s, kind});
    return list ? int(list->count(u"protocol-native"_s)) : -1;
}

int openMicrophones() {
    return programStreams(u"source-outputs"_s);
}

// The length of the first track of an MPEG-4 file in milliseconds, read from
// its media header box (version 0: time scale and duration as 32-bit
// big-endian numbers after the two time stamps); -1 when there is none.
qint64 trackMilliseconds(const QByteArray& file) {
    // All offsets count from the box's type: version at 4, the two time stamps at 8 and 12, time
    // scale at 16, duration at 20. The last field ends at 24, hence the size check before anything
    // is read.
    const qsizetype box = file.indexOf("mdhd");
    if (box < 0 || file.size() < box + 24 || file.at(box + 4) != 0)
        return -1;
    const auto word = [&](qsizetype at) {
        return qFromBigEndian<quint32>(file.constData() + at);
    };
    const quint32 scale = word(box + 16);
    // Widened to 64 bits before multiplying, since a 32-bit product could overflow. A scale of
    // 44100 and a duration of 110250 give 2500 ms; a scale of zero gives -1 instead of a division
    // by zero.
    return scale ? qint64(word(box + 20)) * 1000 / scale : -1;
}

} // namespace

// One account service and one virtual microphone serve the whole run, while init() gives each test
// its own data and temp folders. Tests of the dialog's rules use FakeRecorder and call tick()
// themselves or need no clock at all; the others record, play or store real files. Without an
// audio server the real-recorder tests skip and the rest still run. noInputDevice() starts this
// same program a second time, and child_ tells that copy to set up nothing and run only that
// check.
class AudioRecordTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();
    void stateRules_data();
    void stateRules();
    void secondTakeDeletesTheFirst();
    void leavingTheDialog_data();
    void leavingTheDialog();
    void failedSaveKeepsTheTake();
    void noInputDevice();
    void realTakeIsStoredWithTheItem();
    void closingReleasesMicrophoneAndPlayer_data();
    void closingReleasesMicrophoneAndPlayer();
    void storedNoteOf59_9sIsLabelled59s();

private:
    // True in the copy started by noInputDevice(). The other tests skip themselves when it is set.
    bool child_ = false;
    test::ServiceProcess service_;
    std::unique_ptr<QTemporaryDir> runtime_;
    std::unique_ptr<QTemporaryDir> home_;
    std::unique_ptr<VaultScreen> screen_;
    std::unique_ptr<QWidget> host_;
    // Empty when the virtual microphone is ready; otherwise the reason, which the tests that need
    // it give when they skip.
    QString audioServerProblem_;
    // The temp folder as it was before init() pointed TMPDIR at a test's own folder.
    QString baseTemp_;
    // Stays 0 when no server was started, and then cleanupTestCase() kills nothing.
    qint64 pulsePid_ = 0;
    // Numbers the accounts, since all tests share one service and each sign-in creates a new
    // address.
    int serial_ = 0;

    void startVirtualMicrophone();
    void signIn();
    void openScreen();
    void playsInTheDetailView(const QString& label);
    QString syncPass();
    AudioRecordDialog* fakeDialog(FakeRecorder** recorder, std::shared_ptr<bool> released = {});
    // Null when the detail pane's top page is something other than the editor.
    ItemEditor* editor() { return qobject_cast<ItemEditor*>(screen_->detailPane()->topPage()); }
    // Looks the control up in the open editor on each call instead of keeping a pointer. Null
    // without an editor or a child of that name and type.
    template <typename T> T* field(const char* name) {
        ItemEditor* page = editor();
        return page ? page->findChild<T*>(QLatin1String(name)) : nullptr;
    }
};

void AudioRecordTest::initTestCase() {
    QCoreApplication::setApplicationName(u"Sorvel"_s);
    // SQLite accepts this setting only before it is initialised, so it comes ahead of anything
    // that opens a database. In this mode several threads may use SQLite as long as no two use one
    // connection at the same time.
    sqlite3_config(SQLITE_CONFIG_MULTITHREAD);
    app::Translations::instance().loadTranslations({"en", {}, "US"});
    baseTemp_ = QDir::tempPath();
    child_ = qEnvironmentVariableIsSet(kNoServerChild);
    // The copy has to stay without an audio server, and its one check does not use the account
    // service.
    if (child_)
        return;
    QVERIFY(service_.start());
    test::pointClientAt(service_.url(), test::ServiceProcess::kSecret);
    // Before anything asks Qt Multimedia for devices: it lists them once.
    startVirtualMicrophone();
}

void AudioRecordTest::startVirtualMicrophone() {
    // A runtime folder of our own, so that no audio server of the machine's
    // user is used or disturbed.
    runtime_ = std::make_unique<QTemporaryDir>();
    // The XDG rules ask for a runtime folder that only its owner can enter.
    QFile::setPermissions(runtime_->path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // Set before the server and pactl are started: both inherit it and so meet at the same socket.
    qputenv("XDG_RUNTIME_DIR", runtime_->path().toUtf8());
    // This variable would take precedence over the socket in the runtime folder and could lead to
    // another server.
    qunsetenv("PULSE_SERVER");
    const QString pulse = QStandardPaths::findExecutable(u"pulseaudio"_s);
    // A missing server is recorded and not treated as a failure, so the tests with the fake
    // recorder still run.
    if (pulse.isEmpty()) {
        audioServerProblem_ = u"pulseaudio is not installed"_s;
        return;
    }
    QProcess daemon;
    daemon.setProcessChannelMode(QProcess::MergedChannels);
    // -n: none of the machine's configuration; as root pulseaudio warns but runs.
    daemon.start(pulse, {u"-D"_s, u"--exit-idle-time=-1"_s, u"-n"_s, u"--load=module-native-protocol-unix"_s,
                         u"--load=module-null-sink sink_name=vsink"_s,
                         u"--load=module-virtual-source source_name=vmic master=vsink.monitor"_s,
                         u"--load=module-always-sink"_s});
    // With -D the started process ends once the server runs in the background, so finishing with
    // exit code 0 means that the server is up.
    if (!daemon.waitForFinished(30000) || daemon.exitCode() != 0) {
        audioServerProblem_ = u"pulseaudio did not start: "_s + QString::fromUtf8(daemon.readAll()).trimmed();
        return;
    }
    // The server has moved to a process of its own, so its number comes from its pid file and not
    // from QProcess. An unreadable file gives 0.
    pulsePid_ = readFile(runtime_->path() + u"/pulse/pid"_s).trimmed().toLongLong();
    // Recorders that open the default input now get the virtual microphone.
    if (!runTool(u"pactl"_s, {u"set-default-source"_s, u"vmic"_s}))
        audioServerProblem_ = u"pactl could not choose the virtual microphone"_s;
}

void AudioRecordTest::cleanupTestCase() {
    // The server runs on its own and was told not to exit when idle, so it has to be ended here.
    if (pulsePid_ > 0)
        ::kill(static_cast<pid_t>(pulsePid_), SIGTERM);
}

void AudioRecordTest::init() {
    // Each test's folders sit beside the others', not inside the last one's.
    home_.reset();
    home_ = std::make_unique<QTemporaryDir>(baseTemp_ + u"/audio-XXXXXX"_s);
    // On Linux Qt reads XDG_DATA_HOME and TMPDIR anew at each query, so from here on data and temp
    // paths lead into this test's folder, and child processes inherit them.
    qputenv("XDG_DATA_HOME", home_->path().toUtf8());
    qputenv("TMPDIR", home_->path().toUtf8());
    host_ = std::make_unique<QWidget>();
    host_->resize(800, 600);
    host_->show();
    app::setNoticeHost(host_.get());
    // This flag lives in an object shared by the whole process, and an earlier test may have left
    // it set.
    app::SessionState::instance().audioChanged = false;
}

// Takes things down from the outside in: open dialogs, then the windows, then the vault they work
// on. This also runs after a failed test, which may have left a dialog open.
void AudioRecordTest::cleanup() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (qobject_cast<QDialog*>(w) && w->isVisible())
            w->close();
    screen_.reset();
    host_.reset();
    // Lets deferred deletions and queued signals run before the vault is looked at.
    QTest::qWait(0);
    if (storage::VaultDatabase::current()) {
        // A sync pass still under way works on the vault, so it has to end before the vault is
        // closed.
        QTRY_VERIFY(!sync::SyncEngine::isRunning());
        storage::SyncHooks::clear();
        storage::VaultDatabase::closeVault();
        // Waits for work still queued on the database thread, so that none of it reaches into the
        // next test's folders.
        storage::VaultDatabase::worker().waitForDone();
    }
    QTest::qWait(0);
}

// Creates a fresh account and signs in to it, which leaves a vault open for the test. The first
// call uses voice1, the next voice2 and so on.
void AudioRecordTest::signIn() {
    const QString email = u"voice%1@example.com"_s.arg(++serial_);
    QVERIFY(await(service::AccountOps::createAccount(email, "Voice-Master-5", "")));
    QCOMPARE(await(service::AccountOps::signIn(email, "Voice-Master-5", false)),
             service::AccountOps::SignInOutcome::SignedIn);
    storage::SyncHooks::clear(); // no background passes
}

// Shows the whole vault window and directs notices to it instead of host_. Tests call it once they
// are signed in.
void AudioRecordTest::openScreen() {
    screen_ = std::make_unique<VaultScreen>();
    screen_->resize(1400, 960);
    screen_->show();
    QApplication::setActiveWindow(screen_.get());
    QVERIFY(QTest::qWaitForWindowActive(screen_.get()));
    app::setNoticeHost(screen_.get());
    // The folder list may fill after show() has returned, so its rows are waited for.
    QTRY_VERIFY(screen_->folderPane()->list()->model()->rowCount() >= 2);
}

// The dialog owns the recorder; the pointer handed back is good only as long as the dialog keeps
// it. Without a flag from the caller a throwaway one is passed, because the recorder's destructor
// needs somewhere to write.
AudioRecordDialog* AudioRecordTest::fakeDialog(FakeRecorder** recorder, std::shared_ptr<bool> released) {
    auto fake = std::make_unique<FakeRecorder>(released ? std::move(released) : std::make_shared<bool>());
    *recorder = fake.get();
    // Belongs to host_, so a dialog that a test leaves open goes away with it at the latest.
    auto* dialog = new AudioRecordDialog(host_.get(), std::move(fake));
    dialog->present();
    return dialog;
}

// Each row is a script for the dialog and the state it must end in. The tenths are the clock's
// count, so 75 reads 7.5 in the label.
void AudioRecordTest::stateRules_data() {
    QTest::addColumn<QString>("steps");
    QTest::addColumn<int>("tenths");
    QTest::addColumn<bool>("recording");
    QTest::addColumn<bool>("playShown");
    QTest::addColumn<bool>("saveEnabled");
    QTest::addColumn<QString>("playLabel");

    // press: the record button; tick*N: N beats of the clock; stop, pause: the
    // recorder reports that state by itself.
    QTest::newRow("opened") << u""_s << 0 << false << false << false << u" Play (0.0)"_s;
    QTest::newRow("recording") << u"press"_s << 0 << true << false << false << u" Play (0.0)"_s;
    QTest::newRow("clock counts tenths")
        << u"press tick*75"_s << 75 << true << false << false << u" Play (7.5)"_s;
    QTest::newRow("stopped take") << u"press tick*75 press"_s << 75 << false << true << true
                                  << u" Play (7.5)"_s;
    // A recorder that pauses by itself leaves a take that can be played but not saved; only a stop
    // enables saving.
    QTest::newRow("paused: heard, not kept")
        << u"press tick*20 pause"_s << 20 << false << true << false << u" Play (2.0)"_s;
    QTest::newRow("stop before any take") << u"stop"_s << 0 << false << false << false << u" Play (0.0)"_s;
    // Beat 300 reaches the limit but does not end the take; that takes one beat more.
    QTest::newRow("full at 30.0 s, still going")
        << u"press tick*300"_s << 300 << true << false << false << u" Play (30.0)"_s;
    // Beat 301 stops the recorder, and the count stays at 300 instead of going to 301.
    QTest::newRow("ends itself past 30.0 s")
        << u"press tick*301"_s << 300 << false << true << true << u" Play (30.0)"_s;
    // Start, 40 beats, stop, start again, 3 beats: the count went back to 0 at the third press, so
    // the label says 0.3 and not 4.3.
    QTest::newRow("next take starts afresh")
        << u"press tick*40 press press tick*3"_s << 3 << true << false << false << u" Play (0.3)"_s;
}

void AudioRecordTest::stateRules() {
    QFETCH(QString, steps);
    QFETCH(int, tenths);
    QFETCH(bool, recording);
    QFETCH(bool, playShown);
    QFETCH(bool, saveEnabled);
    QFETCH(QString, playLabel);
    if (child_)
        QSKIP("checked by the main run");

    FakeRecorder* recorder = nullptr;
    AudioRecordDialog* dialog = fakeDialog(&recorder);
    auto* record = dialog->findChild<QPushButton*>(u"audio_record"_s);
    // No event loop runs between the steps, so the real clock never beats.
    for (const QString& step : steps.split(u' ', Qt::SkipEmptyParts)) {
        if (step == u"press")
            record->click();
        else if (step == u"stop")
            recorder->report(VoiceRecorder::State::Stop);
        else if (step == u"pause")
            recorder->report(VoiceRecorder::State::Pause);
        else if (step.startsWith(u"tick*"))
            for (int i = step.mid(5).toInt(); i > 0; --i)
                dialog->tick();
        else
            QFAIL(qPrintable(u"unknown step "_s + step));
    }

    const AudioRecordDialog::State& state = dialog->state();
    QCOMPARE(state.tenths, tenths);
    QCOMPARE(state.recording, recording);
    // With a recorder that answers at once, clock and recording go together. With the real one the
    // clock stops first, while the recording flag waits for the recorder's report.
    QCOMPARE(dialog->clockRunning(), recording);
    QCOMPARE(dialog->playLabel(), playLabel);
    auto* play = dialog->findChild<QPushButton*>(u"audio_take_play"_s);
    QCOMPARE(play->isVisible(), playShown);
    QCOMPARE(play->text(), playLabel);
    QCOMPARE(dialog->findChild<QPushButton*>(u"save"_s)->isEnabled(), saveEnabled);
    auto* progress = dialog->findChild<QProgressBar*>(u"audio_take_progress"_s);
    QCOMPARE(progress->isVisible(), recording);
    QCOMPARE(progress->value(), tenths);
    // The bar counts tenths too: 300 is the limit of 30 seconds.
    QCOMPARE(progress->maximum(), 300);
    QCOMPARE(state.stopIcon, recording);
    QCOMPARE(record->accessibleName(), app::tr(recording ? "stop_recording" : "record"));
    // Includes the buttons that are hidden in this state, so none of them lacks a name for screen
    // readers.
    for (QWidget* control : dialog->findChildren<QPushButton*>())
        QVERIFY2(!control->accessibleName().isEmpty(), qPrintable(control->objectName()));
}

// Three presses: start, stop, start again. The third must remove the first take's file before the
// recorder is started, which the fake notes as it begins to write.
void AudioRecordTest::secondTakeDeletesTheFirst() {
    if (child_)
        QSKIP("checked by the main run");
    FakeRecorder* recorder = nullptr;
    AudioRecordDialog* dialog = fakeDialog(&recorder);
    auto* record = dialog->findChild<QPushButton*>(u"audio_record"_s);
    // Both takes use this one path, so what the file holds tells which take is there.
    const QString take = storage::AttachmentFiles::newAudioPath();
    record->click();
    record->click();
    QCOMPARE(readFile(take), QByteArray("take 1"));
    // Finishing a first take does not yet mark the item's audio as changed; replacing that take
    // does.
    QVERIFY(!app::SessionState::instance().audioChanged);
    record->click();
    QVERIFY(!recorder->earlierTakeFound);
    QVERIFY(app::SessionState::instance().audioChanged);
    QCOMPARE(readFile(take), QByteArray("take 2"));
    QCOMPARE(dialog->state().takePath, take);
}

void AudioRecordTest::leavingTheDialog_data() {
    QTest::addColumn<QString>("button");
    QTest::addColumn<bool>("saved");
    QTest::newRow("close") << u"closeControl"_s << false;
    QTest::newRow("cancel") << u"cancel"_s << false;
    QTest::newRow("save") << u"save"_s << true;
}

// Two files matter here: the note that the item already had and the new take beside it. Saving
// replaces the first with the second, while close and cancel leave the old note alone. In all
// three cases the new take's own file is removed and the audio is marked as changed.
void AudioRecordTest::leavingTheDialog() {
    QFETCH(QString, button);
    QFETCH(bool, saved);
    if (child_)
        QSKIP("checked by the main run");
    const QString kept = storage::AttachmentFiles::tempAudioPath();
    writeFile(kept, "the note the item had");
    const auto released = std::make_shared<bool>(false);
    FakeRecorder* recorder = nullptr;
    // A QPointer, because the dialog deletes itself after closing and the test waits for it to
    // become null.
    QPointer<AudioRecordDialog> dialog = fakeDialog(&recorder, released);
    auto* record = dialog->findChild<QPushButton*>(u"audio_record"_s);
    record->click();
    record->click();
    // Set up after the take, so it counts only what leaving the dialog announces.
    QSignalSpy announced(&app::AppEvents::instance(), &app::AppEvents::AudioSaved);
    QTest::mouseClick(dialog->findChild<QPushButton*>(button), Qt::LeftButton);

    QVERIFY(!QFile::exists(storage::AttachmentFiles::newAudioPath()));
    QVERIFY(app::SessionState::instance().audioChanged);
    // Checked before waiting for the dialog to be deleted: the recorder has to go at once when the
    // dialog is left, not with that later deletion.
    QVERIFY(*released); // nothing holds the microphone any more
    QTRY_VERIFY(!dialog);
    QCOMPARE(readFile(kept), saved ? QByteArray("take 1") : QByteArray("the note the item had"));
    // Gives a queued announcement the chance to arrive before the count, which matters most where
    // none is expected.
    QTest::qWait(0);
    QCOMPARE(announced.size(), saved ? 1 : 0);
}

void AudioRecordTest::failedSaveKeepsTheTake() {
    if (child_)
        QSKIP("checked by the main run");
    // A folder where the copy should go: neither removed nor written over.
    const QString kept = storage::AttachmentFiles::tempAudioPath();
    // The folder has the name of the target file, so the copy cannot be written there.
    QVERIFY(QDir().mkpath(kept));
    FakeRecorder* recorder = nullptr;
    QPointer<AudioRecordDialog> dialog = fakeDialog(&recorder);
    auto* record = dialog->findChild<QPushButton*>(u"audio_record"_s);
    record->click();
    record->click();
    QSignalSpy announced(&app::AppEvents::instance(), &app::AppEvents::AudioSaved);
    auto* save = dialog->findChild<QPushButton*>(u"save"_s);
    QTest::mouseClick(save, Qt::LeftButton);

    // Leaves time for the dialog to close, so the next check would notice if it did.
    QTest::qWait(50);
    QVERIFY(dialog && dialog->isVisible());
    QCOMPARE(readFile(storage::AttachmentFiles::newAudioPath()), QByteArray("take 1"));
    // The button has to stay usable, since the same take is saved with it further down.
    QVERIFY(save->isEnabled());
    QCOMPARE(announced.size(), 0);
    QVERIFY(!app::SessionState::instance().audioChanged);
    const QList<app::NoticeBox*> notices = app::visibleNotices();
    QCOMPARE(notices.size(), 1);
    QCOMPARE(notices.first()->kind(), app::NoticeKind::Failure);
    QCOMPARE(notices.first()->text(), app::tr("audio_save_failed"));

    // Once the way is clear the same take is saved.
    QVERIFY(QDir(kept).removeRecursively());
    // No new recording in between: the take left from the failed attempt is what gets saved.
    QTest::mouseClick(save, Qt::LeftButton);
    QTRY_VERIFY(!dialog);
    QCOMPARE(readFile(kept), QByteArray("take 1"));
    QTRY_COMPARE(announced.size(), 1);
}

// Runs in two roles. The main run starts a copy of this program for this one test and reads its
// report; the copy, with child_ set, goes on to check the dialog itself.
void AudioRecordTest::noInputDevice() {
    if (!child_) {
        // Qt Multimedia lists the devices once per process, and this one has
        // a virtual microphone: a copy of the program without a server checks.
        QProcess copy;
        // Takes over the current environment including this test's TMPDIR, so the folders that the
        // copy makes lie inside this test's folder and go away with it.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromLatin1(kNoServerChild), u"1"_s);
        // Points at a socket that does not exist, so that the copy does not reach the server in
        // the inherited runtime folder.
        env.insert(u"PULSE_SERVER"_s, u"unix:/nonexistent/sorvel-no-server"_s);
        copy.setProcessEnvironment(env);
        copy.setProcessChannelMode(QProcess::MergedChannels);
        // Qt Test runs only the function named on the command line, together with the set-up and
        // clean-up around it.
        copy.start(QCoreApplication::applicationFilePath(), {u"noInputDevice"_s});
        QVERIFY(copy.waitForFinished(120000));
        const QString output = QString::fromUtf8(copy.readAll());
        // A skip in the copy becomes a skip here. The first section() takes what follows the
        // marker and the second cuts it at the end of the line, which leaves the reason.
        if (output.contains(u"SKIP   : AudioRecordTest::noInputDevice"_s))
            QSKIP(qPrintable(
                output.section(u"SKIP   : AudioRecordTest::noInputDevice()"_s, 1).section(u'\n', 0, 0)));
        // The exit code alone would not tell that the check ran, so the line reporting its pass is
        // required as well.
        QVERIFY2(copy.exitCode() == 0 && output.contains(u"PASS   : AudioRecordTest::noInputDevice()"_s),
                 qPrintable(output));
        return;
    }
    // Devices may also come from somewhere other than an audio server, and then this case cannot
    // be set up.
    if (!QMediaDevices::audioInputs().isEmpty())
        QSKIP("this machine has an input device even without an audio server");
    // Without a recorder argument the dialog uses its own, which is what has to notice the missing
    // microphone.
    QPointer<AudioRecordDialog> dialog = new AudioRecordDialog(host_.get());
    dialog->present();
    QTest::mouseClick(dialog->findChild<QPushButton*>(u"audio_record"_s), Qt::LeftButton);

    const QString log = QString::fromUtf8(
        readFile(app::AppLog::logFolder() + app::AppLog::fileNameFor(QDate::currentDate())));
    QVERIFY2(log.contains(u"[Audio Record] mic no found"_s), qPrintable(log));
    const QList<app::NoticeBox*> notices = app::visibleNotices();
    QCOMPARE(notices.size(), 1);
    QCOMPARE(notices.first()->kind(), app::NoticeKind::Failure);
    QCOMPARE(notices.first()->text(), app::tr("mic_no_found"));
    // The dialog stays open after the notice, with nothing recorded and no file left behind.
    QVERIFY(dialog && dialog->isVisible());
    QVERIFY(!dialog->state().recording);
    QVERIFY(!QFile::exists(storage::AttachmentFiles::newAudioPath()));
}

// Follows one note all the way: recorded and played in the dialog, saved to the item, encrypted on
// disk, decrypted and examined, played in the detail view, then synced to a second data folder and
// played there. The bytes read when the dialog closes are the reference for each later comparison.
void AudioRecordTest::realTakeIsStoredWithTheItem() {
    if (child_)
        QSKIP("checked by the main run");
    if (!audioServerProblem_.isEmpty())
        QSKIP(qPrintable(u"no virtual microphone, the real take is not checked: "_s + audioServerProblem_));
    signIn();
    storage::FolderRecord folder;
    folder.name = u"Voice"_s;
    QSignalSpy folderAdded(&app::AppEvents::instance(), &app::AppEvents::FolderAdded);
    await(storage::FolderStore::createFolder(folder));
    QVERIFY(folderAdded.wait());
    openScreen();
    QTest::mouseClick(screen_->findChild<QPushButton*>("new_item"), Qt::LeftButton);
    QVERIFY(editor());
    auto* folders = field<QComboBox>("folder_box");
    folders->setCurrentIndex(folders->findText(u"Voice"_s));
    field<QComboBox>("title_box")->lineEdit()->setText(u"Door code"_s);

    QTest::mouseClick(field<QPushButton>("audio_new"), Qt::LeftButton);
    QPointer<AudioRecordDialog> dialog = editor()->findChild<AudioRecordDialog*>();
    QVERIFY(dialog);
    auto* record = dialog->findChild<QPushButton*>(u"audio_record"_s);
    QTest::mouseClick(record, Qt::LeftButton);
    // The flag turns true only once the recorder reports that it has started, so it is waited for.
    QTRY_VERIFY_WITH_TIMEOUT(dialog->state().recording, 10000);
    // One stream and no more: the dialog must not open the microphone twice.
    QCOMPARE(openMicrophones(), 1);
    // About two and a half seconds, counted by the dialog's own clock.
    QTRY_VERIFY_WITH_TIMEOUT(dialog->state().tenths >= 25, 20000);
    // Stopping returns at once and the clock stands still; the recorder
    // reports the finished file later, without holding up the interface.
    record->click();
    QVERIFY(dialog->state().recording);
    QVERIFY(!dialog->clockRunning());
    // Saving becomes possible when the recorder has reported the finished file.
    QTRY_VERIFY_WITH_TIMEOUT(dialog->state().saveEnabled, 10000);
    QVERIFY(!dialog->state().recording);
    QCOMPARE(openMicrophones(), 0);
    // Read now, because the dialog is gone by the time the count is compared with the file.
    const int counted = dialog->state().tenths;

    auto* play = dialog->findChild<QPushButton*>(u"audio_take_play"_s);
    QVERIFY(play->isVisible());
    QTest::mouseClick(play, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(dialog->state().playerState, AudioRecordDialog::PlayerState::Playing, 10000);
    QVERIFY(play->text().startsWith(u" Stop ("_s));
    // Waits for the take to play to its end without pressing stop.
    QTRY_COMPARE_WITH_TIMEOUT(dialog->state().playerState, AudioRecordDialog::PlayerState::Stop, 20000);

    QSignalSpy announced(&app::AppEvents::instance(), &app::AppEvents::AudioSaved);
    QTest::mouseClick(dialog->findChild<QPushButton*>(u"save"_s), Qt::LeftButton);
    QVERIFY(announced.wait());
    QTRY_VERIFY(!dialog);
    QCOMPARE(openMicrophones(), 0);
    const QByteArray take = readFile(storage::AttachmentFiles::tempAudioPath());
    QVERIFY(take.size() > 1000);
    // An MPEG-4 file opens with a box whose type follows its 4-byte size, so the name stands at
    // offset 4.
    QCOMPARE(take.mid(4, 4), QByteArray("ftyp"));
    // The clock starts with the microphone's first samples, so it counts what
    // the file holds, give or take a beat or two.
    const qint64 length = trackMilliseconds(take);
    // A count of 25 stands for 2500 ms, and a stored length from 2200 to 2800 ms then passes.
    QVERIFY2(std::abs(length - counted * 100) <= 300,
             qPrintable(u"counted %1 ms, stored %2 ms"_s.arg(counted * 100).arg(length)));
    // A constant 128 kbit/s, with a little room for the container's boxes.
    const qint64 bitRate = take.size() * 8 * 1000 / length;
    QVERIFY2(bitRate >= 120000 && bitRate <= 140000, qPrintable(QString::number(bitRate)));
    QVERIFY(!QFile::exists(storage::AttachmentFiles::newAudioPath()));
    QTRY_VERIFY(field<QWidget>("audio_play")->isVisible());
    auto* notePlay = field<QPushButton>("audio_play");
    // The label gets its length a moment after the button appears, so the closing "s)" is waited
    // for before the number is looked at.
    QTRY_VERIFY_WITH_TIMEOUT(notePlay->text().endsWith(u"s)"_s), 10000);
    QVERIFY2(QRegularExpression(u"^ Play \\([23]s\\)$"_s).match(notePlay->text()).hasMatch(),
             qPrintable(notePlay->text()));

    QSignalSpy added(&app::AppEvents::instance(), &app::AppEvents::ItemAdded);
    QTest::mouseClick(field<QPushButton>("save"), Qt::LeftButton);
    QVERIFY(added.wait());
    // The signal's first argument is the new item's id.
    const auto item = await(storage::ItemStore::getItem(added.first().first().toLongLong()));
    QCOMPARE(item->isAudio, 1);
    QVERIFY(item->audioTime);
    const QByteArray stored = readFile(storage::AttachmentFiles::audioFilePath(*item->guid));
    QVERIFY(!stored.isEmpty());
    // The box name found at offset 4 of the plain file must not turn up in the stored one.
    QVERIFY(!stored.contains("ftyp")); // encrypted on disk
    const auto clear =
        await(storage::AttachmentFiles::readAttachment(storage::AttachmentKind::Audio, *item->guid));
    QCOMPARE(clear, std::optional(take));

    // What was written is what the fixed format asks for.
    const QString copy = home_->filePath(u"decrypted.m4a"_s);
    writeFile(copy, *clear);
    // With -v the pipeline prints the format agreed between its elements, and runTool() returns
    // that text. qtdemux takes the track out of the container and aacparse reads the sound's own
    // headers; fakesink throws the data away, so nothing is played.
    const auto caps =
        runTool(u"gst-launch-1.0"_s, {u"-v"_s, u"filesrc"_s, u"location="_s + copy, u"!"_s, u"qtdemux"_s,
                                      u"!"_s, u"aacparse"_s, u"!"_s, u"fakesink"_s});
    QVERIFY2(caps, "gst-launch-1.0 could not read the stored voice note");
    // The virtual microphone gives two channels: one in the file shows the
    // recorder mixes them down.
    for (const char* expected :
         {"audio/mpeg", "mpegversion=(int)4", "profile=(string)lc", "rate=(int)44100", "channels=(int)1"})
        QVERIFY2(caps->contains(QLatin1String(expected)),
                 qPrintable(u"missing "_s + QLatin1String(expected)));

    // The saved item's detail plays the note, labelled with its whole seconds.
    const QString label = u" Play (%1s)"_s.arg(length / 1000);
    // The label drops the fraction: a note of 2560 ms reads "2s".
    playsInTheDetailView(label);

    // The second computer takes the note with the item and plays it too.
    screen_.reset();
    // The first pass sends the item and its note to the service. signIn() removed the hooks for
    // background passes, so both passes are the ones requested here.
    sync::SyncEngine::setReachability(std::make_shared<test::AlwaysOnline>());
    QCOMPARE(syncPass(), app::tr("sync_done"));
    // An empty data folder plays the part of the other computer, so whatever is found there must
    // have come through the service.
    QTemporaryDir second;
    qputenv("TMPDIR", second.path().toUtf8()); // its own scratch copy, too
    test::useDataFolder(second.path());
    QCOMPARE(syncPass(), app::tr("sync_done"));
    // The same guid leads to the same bytes, decrypted from the second computer's own copy.
    QCOMPARE(await(storage::AttachmentFiles::readAttachment(storage::AttachmentKind::Audio, *item->guid)),
             std::optional(take));
    openScreen();
    QVERIFY(test::clickRow(screen_->folderPane()->list(), u"Voice"_s));
    // The click is tried again until the item's row is in the list.
    QTRY_VERIFY(test::clickRow(screen_->itemListPane()->list(), u"Door code"_s));
    playsInTheDetailView(label);
    // Before the second computer's folders go away with this function.
    screen_.reset();
    QVERIFY(test::releaseVault());
}

void AudioRecordTest::closingReleasesMicrophoneAndPlayer_data() {
    QTest::addColumn<bool>("playing");
    QTest::newRow("during a take") << false;
    QTest::newRow("while the take plays") << true;
}

// Leaves the dialog by cancel at two awkward moments, during a take and during playback, and
// counts the streams on the audio server to see that both devices are given back.
void AudioRecordTest::closingReleasesMicrophoneAndPlayer() {
    QFETCH(bool, playing);
    if (child_)
        QSKIP("checked by the main run");
    if (!audioServerProblem_.isEmpty())
        QSKIP(
            qPrintable(u"no virtual microphone, the real recorder is not checked: "_s + audioServerProblem_));
    QPointer<AudioRecordDialog> dialog = new AudioRecordDialog(host_.get());
    dialog->present();
    auto* record = dialog->findChild<QPushButton*>(u"audio_record"_s);
    QTest::mouseClick(record, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(dialog->state().recording, 10000);
    QCOMPARE(openMicrophones(), 1);
    if (playing) {
        // Two seconds of sound leave time to see the player running before the take ends.
        QTRY_VERIFY_WITH_TIMEOUT(dialog->state().tenths >= 20, 20000);
        QTest::mouseClick(record, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(dialog->state().saveEnabled, 10000);
        QTest::mouseClick(dialog->findChild<QPushButton*>(u"audio_take_play"_s), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(dialog->state().playerState, AudioRecordDialog::PlayerState::Playing,
                                  10000);
        // The player opens its stream a moment after it says it plays, and
        // keeps it after the take ends, until it is released.
        QTRY_COMPARE_WITH_TIMEOUT(programStreams(u"sink-inputs"_s), 1, 10000);
    }
    QTest::mouseClick(dialog->findChild<QPushButton*>(u"cancel"_s), Qt::LeftButton);
    QTRY_VERIFY(!dialog);
    // Asked as soon as the dialog is gone and without retrying, so the streams must be closed by
    // then.
    QCOMPARE(openMicrophones(), 0);
    QCOMPARE(programStreams(u"sink-inputs"_s), 0);
    QVERIFY(!QFile::exists(storage::AttachmentFiles::newAudioPath()));
}

// The detail view shows a play button with the given label; pressing it plays
// the note to its end.
void AudioRecordTest::playsInTheDetailView(const QString& label) {
    QTRY_COMPARE_WITH_TIMEOUT(screen_->detailPane()->currentPage(), u"item_detail"_s, 10000);
    // Finds the button anew on each call, so a detail page that is rebuilt while waiting does not
    // leave an old pointer in use.
    const auto button = [this] {
        return screen_->detailPane()->findChild<QPushButton*>(u"play_audio"_s);
    };
    QTRY_VERIFY_WITH_TIMEOUT(button() && button()->isVisible(), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(button()->text(), label, 10000);
    QTest::mouseClick(button(), Qt::LeftButton);
    // The label changes to "Stop" while the note plays and returns to the given text when it ends,
    // so seeing both proves a full run.
    QTRY_VERIFY_WITH_TIMEOUT(button()->text().startsWith(u" Stop ("_s), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(button()->text(), label, 20000);
}

// Runs one pass and returns the text of the notice it ends with. When there is none, the bracketed
// texts stand in the comparison's failure message and tell which wait ran out.
QString AudioRecordTest::syncPass() {
    if (!QTest::qWaitFor([] { return !sync::SyncEngine::isRunning(); }, 30000))
        return u"<still running>"_s;
    // Listens before the pass is requested, so that a quick notice is not missed.
    QSignalSpy info(&app::AppEvents::instance(), &app::AppEvents::InfoNotice);
    sync::SyncEngine::requestSync();
    return info.wait(60000) ? info.first().first().toString() : u"<no notice>"_s;
}

void AudioRecordTest::storedNoteOf59_9sIsLabelled59s() {
    if (child_)
        QSKIP("checked by the main run");
    // 599 x 4410 samples at 44100 per second make 59.9 seconds.
    const QString fixture = home_->filePath(u"long.m4a"_s);
    // 599 buffers of a tenth of a second each.
    if (!runTool(u"gst-launch-1.0"_s,
                 {u"-q"_s, u"audiotestsrc"_s, u"num-buffers=599"_s, u"samplesperbuffer=4410"_s, u"!"_s,
                  u"audio/x-raw,rate=44100,channels=1"_s, u"!"_s, u"audioconvert"_s, u"!"_s, u"voaacenc"_s,
                  u"!"_s, u"aacparse"_s, u"!"_s, u"mp4mux"_s, u"!"_s, u"filesink"_s,
                  u"location="_s + fixture}))
        QSKIP("gst-launch-1.0 with voaacenc and mp4mux is missing: no 59.9 s fixture");
    signIn();
    storage::ItemRecord record;
    record.name = u"Long note"_s;
    QSignalSpy added(&app::AppEvents::instance(), &app::AppEvents::ItemAdded);
    // The third argument is the note's content, so the item gets its audio without the dialog or a
    // microphone.
    await(storage::ItemStore::createItem(record, std::nullopt, readFile(fixture)));
    QVERIFY(added.wait());
    openScreen();
    // Opens the item straight in the editor through the application's own event, with no clicks in
    // the lists.
    app::AppEvents::instance().fireEditItemRequested(added.first().first().toLongLong());
    QTRY_COMPARE(screen_->detailPane()->currentPage(), u"item_edit"_s);
    // Rounding would give 60; the label must show the whole seconds that have passed, 59.
    QTRY_COMPARE_WITH_TIMEOUT(field<QPushButton>("audio_play")->text(), u" Play (59s)"_s, 10000);
}

QTEST_MAIN(AudioRecordTest)
#include "AudioRecordTest.moc"
