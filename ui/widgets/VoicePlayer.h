#pragma once

#include <QObject>
#include <QPushButton>
#include <QString>

#include <optional>

class QMediaPlayer;

namespace sorvel::ui {

// Plays an item's voice note for the editor and the detail page: one media
// player at a time, its state, its length in whole seconds, and the end of
// playback or an error turning it back to "stopped".
class VoicePlayer : public QObject {
    Q_OBJECT
public:
    enum class State { Stop, Playing };

    // Holds no media player until the first renew().
    explicit VoicePlayer(QObject* parent);
    ~VoicePlayer() override;

    // Lets the media player go, if any, and starts a fresh one, so that
    // nothing the old one reports later is acted on.
    void renew();
    // Lets the media player go for good.
    void release();
    // Opens a voice note that is complete on disk; its length shows once known.
    void open(const QString& path);
    // Stops and lets go of the file, before it is removed or replaced.
    void close();
    // From the start when stopped, otherwise stops.
    void toggle();

    bool present() const { return present_; }
    State state() const { return state_; }
    // " Play" or " Stop", then " (12s)" once the length is known.
    QString label() const;

signals:
    void changed();

private:
    void create();
    void setState(State state);

    QMediaPlayer* player_ = nullptr;
    bool present_ = false;
    std::optional<QString> durationText_;
    State state_ = State::Stop;
};

// The play/stop button of a voice note, showing what its player does.
class VoicePlayButton : public QPushButton {
    Q_OBJECT
public:
    VoicePlayButton(VoicePlayer* player, QWidget* parent = nullptr);

private:
    void refresh();

    VoicePlayer* player_;
};

} // namespace sorvel::ui
