/*
 * Wraps a replaceable QMediaPlayer and boils its reports down to two states, a length text and one
 * changed() signal. toggle() only gives orders to the media player; state_ follows from what that
 * player reports back, and the button redraws itself on changed(). renew() must have run before
 * open() for a file to be loaded, since without a media player open() merely marks the note as
 * present.
 */
#include "VoicePlayer.h"

#include "Icons.h"

#include <QAudioOutput>
#include <QLoggingCategory>
#include <QMediaPlayer>
#include <QUrl>

namespace sorvel::ui {

namespace {
using namespace Qt::StringLiterals;

Q_LOGGING_CATEGORY(lcVoice, "sorvel.ui")

const QColor BLUE = QColor::fromRgba(0xFF2196F3);

// Whole seconds, rounded down: 12.7 s reads 12s.
QString seconds(qint64 ms) {
    return QString::number(ms / 1000) + u's';
}
} // namespace

VoicePlayer::VoicePlayer(QObject* parent)
    : QObject(parent) {}

VoicePlayer::~VoicePlayer() {
    release();
}

void VoicePlayer::create() {
    auto* player = new QMediaPlayer(this);
    // The player is the audio output's parent, so deleting the player in release() deletes both.
    player->setAudioOutput(new QAudioOutput(player));
    player_ = player;
    // A report from a player let go of already is not acted on.
    const auto current = [this, player] {
        if (player == player_)
            return true;
        qCDebug(lcVoice) << "try close player error";
        return false;
    };
    connect(player, &QMediaPlayer::playbackStateChanged, this,
            [this, current](QMediaPlayer::PlaybackState state) {
                if (!current())
                    return;
                // Paused changes nothing.
                if (state == QMediaPlayer::PlayingState)
                    setState(State::Playing);
                else if (state == QMediaPlayer::StoppedState)
                    setState(State::Stop);
            });
    connect(player, &QMediaPlayer::mediaStatusChanged, this,
            [this, current](QMediaPlayer::MediaStatus status) {
                if (status == QMediaPlayer::EndOfMedia && current())
                    setState(State::Stop);
            });
    connect(player, &QMediaPlayer::durationChanged, this, [this, current](qint64 ms) {
        // Until open() has set present_, a length is ignored here; open() reads the duration
        // itself for that case.
        if (ms <= 0 || !current() || !present_)
            return;
        durationText_ = seconds(ms);
        emit changed();
    });
    connect(player, &QMediaPlayer::errorOccurred, this,
            [this, current](QMediaPlayer::Error, const QString& text) {
                if (!current())
                    return;
                qCWarning(lcVoice) << "the voice note cannot be played:" << text;
                setState(State::Stop);
            });
}

void VoicePlayer::release() {
    if (!player_)
        return;
    QMediaPlayer* old = player_;
    // Cleared before the old player is stopped, so current() turns down whatever it still reports.
    // Clearing the source then lets go of the file before the delete. present_ and durationText_
    // are left as they were.
    player_ = nullptr;
    old->disconnect(this);
    old->stop();
    old->setSource(QUrl());
    delete old;
    state_ = State::Stop;
    emit changed();
}

void VoicePlayer::renew() {
    release();
    create();
}

void VoicePlayer::open(const QString& path) {
    durationText_.reset();
    if (player_) {
        player_->setSource(QUrl::fromLocalFile(path));
        // The length may be known as soon as the source is set; otherwise durationChanged brings
        // it later.
        if (const qint64 ms = player_->duration(); ms > 0)
            durationText_ = seconds(ms);
    }
    present_ = true;
    emit changed();
}

void VoicePlayer::close() {
    if (player_) {
        player_->stop();
        player_->setSource(QUrl());
    }
    present_ = false;
    durationText_.reset();
    // Set directly rather than through setState(), as the changed() below covers the state, the
    // length and present_ together. This part also runs without a media player.
    state_ = State::Stop;
    emit changed();
}

void VoicePlayer::toggle() {
    if (!player_ || !present_)
        return;
    if (state_ == State::Stop) {
        // Rewinds first, so that playing starts at the beginning wherever the last run left the
        // position.
        player_->setPosition(0);
        player_->play();
    } else {
        player_->stop();
    }
}

void VoicePlayer::setState(State state) {
    // The end of a note can be reported both as a stopped state and as EndOfMedia; the second
    // report then emits nothing.
    if (state == state_)
        return;
    state_ = state;
    emit changed();
}

QString VoicePlayer::label() const {
    QString text = state_ == State::Playing ? u" Stop"_s : u" Play"_s;
    if (durationText_)
        text += u" ("_s + *durationText_ + u')';
    return text;
}

// The player is not owned and must not be null, as refresh() reads it at once. A click changes no
// icon by itself: it calls toggle(), and the picture follows when the player emits changed().
VoicePlayButton::VoicePlayButton(VoicePlayer* player, QWidget* parent)
    : QPushButton(parent)
    , player_(player) {
    setFixedSize(300, 40);
    setIconSize(QSize(20, 20));
    connect(this, &QPushButton::clicked, player_, &VoicePlayer::toggle);
    connect(player_, &VoicePlayer::changed, this, &VoicePlayButton::refresh);
    refresh();
}

void VoicePlayButton::refresh() {
    const bool playing = player_->state() == VoicePlayer::State::Playing;
    setIcon(symbolIcon(playing ? Symbol::Stop : Symbol::Play, BLUE, 20));
    setText(player_->label());
}

} // namespace sorvel::ui
