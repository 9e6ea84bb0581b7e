/*
 * Records a take, plays it back and saves it, with the recorder's reports driving the display. The
 * buttons only ask the recorder to start or stop; recorderStateChanged then sets the flags in
 * state_, the clock counts tenths while recording, and refresh copies state_ into the widgets.
 * Saving copies the take to the kept path, announces it and closes. On closing, done releases
 * recorder and player before the take is deleted, and both pointers are null from then on.
 */
#include "AudioRecordDialog.h"

#include "AppEvents.h"
#include "AppLog.h"
#include "AttachmentFiles.h"
#include "Notices.h"
#include "SessionState.h"
#include "Translations.h"

#include <QAudioOutput>
#include <QDebug>
#include <QFile>
#include <QMediaPlayer>
#include <QProgressBar>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;

namespace sorvel::ui {

namespace {
const QColor BLUE = QColor::fromRgba(0xFF2196F3);
constexpr int kRecordIconSize = 60;
} // namespace

AudioRecordDialog::AudioRecordDialog(QWidget* parent, std::unique_ptr<VoiceRecorder> recorder)
    // A stray click beside the dialog must not throw a take away.
    : DialogFrame(Dismiss::OnlyByButtons, parent)
    , recorder_(recorder ? std::move(recorder) : VoiceRecorder::createMicrophoneRecorder()) {
    setObjectName(u"audio_record_dialog"_s);
    setTitle(app::tr("audio"), Symbol::Mic);
    addCloseButton();

    auto* body = new QWidget(this);
    body->setObjectName(u"audio_record_body"_s);
    body->setFixedSize(200, 150);
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);

    playButton_ = new QPushButton(body);
    playButton_->setObjectName(u"audio_take_play"_s);
    playButton_->setFixedWidth(200);
    playButton_->setIconSize(QSize(20, 20));
    playButton_->setCursor(Qt::PointingHandCursor);
    column->addWidget(playButton_);

    progress_ = new QProgressBar(body);
    progress_->setObjectName(u"audio_take_progress"_s);
    // One step per clock beat, so tenths serves as the value unscaled: 300 beats of 100 ms are 30
    // seconds.
    progress_->setRange(0, kLongestTenths);
    progress_->setTextVisible(false);
    progress_->setFixedHeight(10);
    column->addWidget(progress_);
    column->addStretch(1);

    recordButton_ = new QPushButton(body);
    recordButton_->setObjectName(u"audio_record"_s);
    recordButton_->setFlat(true);
    // Otherwise Enter could press this as the dialog's default button and start or stop a take.
    recordButton_->setAutoDefault(false);
    recordButton_->setCursor(Qt::PointingHandCursor);
    recordButton_->setIconSize(QSize(kRecordIconSize, kRecordIconSize));
    recordButton_->setFixedSize(kRecordIconSize + 12, kRecordIconSize + 12);
    column->addWidget(recordButton_, 0, Qt::AlignHCenter);
    content()->addWidget(body, 0, Qt::AlignHCenter);

    connect(addButton(u"cancel"_s, app::tr("cancel"), Symbol::Cancel), &QPushButton::clicked, this,
            &DialogFrame::cancel);
    saveButton_ = addButton(u"save"_s, app::tr("save"), Symbol::Save, true);
    connect(saveButton_, &QPushButton::clicked, this, &AudioRecordDialog::save);
    connect(playButton_, &QPushButton::clicked, this, &AudioRecordDialog::playPressed);
    connect(recordButton_, &QPushButton::clicked, this, &AudioRecordDialog::recordPressed);

    connect(recorder_.get(), &VoiceRecorder::stateChanged, this, &AudioRecordDialog::recorderStateChanged);
    clock_.setInterval(kTickMs);
    connect(&clock_, &QTimer::timeout, this, &AudioRecordDialog::tick);

    player_ = new QMediaPlayer(this);
    // The output is a child of the player and goes with it when releaseMedia deletes the player.
    player_->setAudioOutput(new QAudioOutput(player_));
    // A paused player matches neither branch and leaves playerState as it was.
    connect(player_, &QMediaPlayer::playbackStateChanged, this, [this](QMediaPlayer::PlaybackState s) {
        if (s == QMediaPlayer::PlayingState)
            state_.playerState = PlayerState::Playing;
        else if (s == QMediaPlayer::StoppedState)
            state_.playerState = PlayerState::Stop;
        refresh();
    });
    connect(player_, &QMediaPlayer::mediaStatusChanged, this, [this](QMediaPlayer::MediaStatus s) {
        if (s == QMediaPlayer::EndOfMedia) {
            state_.playerState = PlayerState::Stop;
            refresh();
        }
    });
    connect(player_, &QMediaPlayer::errorOccurred, this,
            [](QMediaPlayer::Error, const QString& text) { qDebug().noquote() << text; });
    refresh();
}

// After done this finds both pointers null; it does the work for a dialog destroyed without being
// closed.
AudioRecordDialog::~AudioRecordDialog() {
    releaseMedia();
}

QString AudioRecordDialog::playLabel() const {
    const QString head = state_.playerState == PlayerState::Stop ? u" Play ("_s : u" Stop ("_s;
    return head + QString::number(state_.tenths / 10.0, 'f', 1) + u')';
}

void AudioRecordDialog::recordPressed() {
    if (!recorder_)
        return;
    // This flag changes only on the recorder's report, so it tells what the recorder does, not
    // what was last pressed.
    if (state_.recording)
        stopTake();
    else
        startTake();
}

void AudioRecordDialog::startTake() {
    try {
        // Permission and device are checked before the old take is deleted, so a missing
        // microphone leaves that take intact.
        if (!recorder_->microphoneAllowed())
            return;
        qDebug().noquote().nospace() << "aacLc"
                                     << " supported: " << (recorder_->aacLcSupported() ? "true" : "false");
        if (!recorder_->hasInputDevice()) {
            app::AppLog::writeLog(u"Audio Record"_s, u"mic no found"_s);
            app::showFailureNotice(app::tr("mic_no_found"));
            return;
        }
        const QString path = storage::AttachmentFiles::newAudioPath();
        if (QFile::exists(path)) {
            // The player may still hold the earlier take.
            player_->stop();
            // An empty source makes the player let go of the file, which on Windows may otherwise
            // refuse to be removed.
            player_->setSource(QUrl());
            QFile::remove(path);
            app::SessionState::instance().audioChanged = true;
        }
        state_.takePath = path;
        recorder_->start(path);
    } catch (const std::exception& e) {
        qDebug().noquote() << e.what();
    }
}

// Called by the record button and by tick at the limit. It leaves state_ alone: the flags follow
// in recorderStateChanged.
void AudioRecordDialog::stopTake() {
    // The take ends when asked; the recorder reports Stop once the file is finished.
    clock_.stop();
    try {
        const QString written = recorder_->stop();
        player_->stop();
        qDebug().noquote() << written;
    } catch (const std::exception& e) {
        qDebug().noquote() << e.what();
    }
}

void AudioRecordDialog::recorderStateChanged(VoiceRecorder::State recorderState) {
    qDebug().noquote() << VoiceRecorder::stateName(recorderState);
    switch (recorderState) {
    case VoiceRecorder::State::Record:
        // A new take counts from zero and hides play and disables save until it ends. Setting
        // playVisible to false also gives the optional a value, which the Stop case relies on.
        state_.tenths = 0;
        state_.recording = true;
        state_.saveEnabled = false;
        state_.playVisible = false;
        clock_.start();
        break;
    case VoiceRecorder::State::Stop:
        clock_.stop();
        state_.recording = false;
        // A stop with no take before it offers nothing to hear or keep.
        if (state_.playVisible) {
            // The condition asks whether the optional holds a value, not whether that value is
            // true: after Record it holds false and passes, before any take it is empty and does
            // not.
            state_.playVisible = true;
            state_.saveEnabled = true;
        }
        break;
    case VoiceRecorder::State::Pause:
        clock_.stop();
        state_.recording = false;
        // Play appears, but save stays disabled as Record left it.
        state_.playVisible = true;
        break;
    }
    refresh();
}

// At 299 a beat counts on to 300, shown as 30.0; the next beat finds 300, stops the take and
// leaves the count alone, so the label does not pass 30.0.
void AudioRecordDialog::tick() {
    // The first beat past 30.0 seconds ends the take.
    if (state_.tenths > kLongestTenths - 1) {
        if (recorder_)
            stopTake();
    } else {
        ++state_.tenths;
    }
    refresh();
}

void AudioRecordDialog::playPressed() {
    if (!player_)
        return;
    if (state_.playerState == PlayerState::Stop) {
        // Set again for each playback, because startTake clears the source before it replaces the
        // file.
        player_->setSource(QUrl::fromLocalFile(state_.takePath));
        player_->play();
    } else {
        player_->stop();
    }
}

void AudioRecordDialog::save() {
    try {
        const QString take = storage::AttachmentFiles::newAudioPath();
        if (QFile::exists(take)) {
            const QString kept = storage::AttachmentFiles::tempAudioPath();
            // QFile::copy does not overwrite, so an earlier kept note has to go first.
            if (QFile::exists(kept))
                QFile::remove(kept);
            // Complete before AudioSaved goes out: the editor reads it at once.
            if (!QFile::copy(take, kept)) {
                // The take is all the user has: it stays, and so does the
                // dialog, so that "save" can be tried again.
                qDebug().noquote() << "copying the voice note failed:" << kept;
                app::showFailureNotice(app::tr("audio_save_failed"));
                return;
            }
            // Reached only after a successful copy, so the recording is not lost when copying
            // fails.
            QFile::remove(take);
            app::SessionState::instance().audioChanged = true;
        }
    } catch (const std::exception& e) {
        qDebug().noquote() << e.what();
        app::showFailureNotice(app::tr("audio_save_failed"));
        return;
    }
    // Both failure paths return earlier, so a failed copy is not announced.
    app::AppEvents::instance().fireAudioSaved();
    cancel();
}

// Does nothing when the take is already gone, as after a successful save.
void AudioRecordDialog::discardTake() {
    try {
        const QString take = storage::AttachmentFiles::newAudioPath();
        if (QFile::exists(take)) {
            QFile::remove(take);
            app::SessionState::instance().audioChanged = true;
        }
    } catch (const std::exception& e) {
        qDebug().noquote() << e.what();
    }
}

void AudioRecordDialog::done(int result) {
    // The recorder goes first, so that nothing writes the take after it is deleted.
    releaseMedia();
    discardTake();
    DialogFrame::done(result);
}

// May run twice, from done and from the destructor, hence the null checks. Each object is
// disconnected before it is stopped or destroyed, so its last signals cannot call refresh on a
// closing dialog.
void AudioRecordDialog::releaseMedia() {
    clock_.stop();
    if (recorder_) {
        recorder_->disconnect(this);
        recorder_.reset();
    }
    if (player_) {
        player_->disconnect(this);
        player_->stop();
        player_->setSource(QUrl());
        delete player_;
        player_ = nullptr;
    }
}

// The one place where state_ reaches these widgets, so it has to run after a change to state_.
// progressVisible and stopIcon are derived from recording here; a value set elsewhere would be
// overwritten.
void AudioRecordDialog::refresh() {
    state_.progressVisible = state_.recording;
    state_.stopIcon = state_.recording;
    const bool playing = state_.playerState == PlayerState::Playing;
    playButton_->setIcon(symbolIcon(playing ? Symbol::Stop : Symbol::Play, BLUE, 20));
    playButton_->setText(playLabel());
    playButton_->setAccessibleName(playLabel().trimmed());
    playButton_->setVisible(state_.playVisible.value_or(false));
    progress_->setValue(std::min(state_.tenths, kLongestTenths));
    progress_->setVisible(state_.progressVisible);
    progress_->setAccessibleName(app::tr("audio"));
    recordButton_->setIcon(symbolIcon(state_.stopIcon ? Symbol::Stop : Symbol::Mic, BLUE, kRecordIconSize));
    // Named by what pressing it does.
    const QString action = app::tr(state_.stopIcon ? "stop_recording" : "record");
    recordButton_->setAccessibleName(action);
    recordButton_->setToolTip(action);
    saveButton_->setEnabled(state_.saveEnabled);
}

} // namespace sorvel::ui
