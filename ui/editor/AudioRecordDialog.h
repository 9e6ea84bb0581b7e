#pragma once

#include "VoiceRecorder.h"
#include "widgets/DialogFrame.h"

#include <QTimer>

#include <memory>
#include <optional>

class QMediaPlayer;
class QProgressBar;
class QPushButton;

namespace sorvel::ui {

// Records one voice note of up to 30 seconds into new.m4a and lets the user
// hear it. "save" copies the take to temp.m4a and announces AudioSaved; the
// editor learns of a take only that way, since the dialog always ends with the
// result "Cancel". Closing without saving deletes the take.
class AudioRecordDialog : public DialogFrame {
    Q_OBJECT
public:
    enum class PlayerState { Stop, Playing };

    struct State {
        int tenths = 0;
        bool recording = false;
        // None until the first take starts; hidden either way.
        std::optional<bool> playVisible;
        bool progressVisible = false;
        bool saveEnabled = false;
        // The record button shows the stop symbol while recording, else the microphone.
        bool stopIcon = false;
        QString takePath;
        PlayerState playerState = PlayerState::Stop;
    };

    static constexpr int kTickMs = 100;
    static constexpr int kLongestTenths = 300;

    // Without a recorder the dialog records from the default microphone.
    explicit AudioRecordDialog(QWidget* parent, std::unique_ptr<VoiceRecorder> recorder = nullptr);
    ~AudioRecordDialog() override;

    const State& state() const { return state_; }
    // " Play (7.5)" or " Stop (7.5)".
    QString playLabel() const;
    // One beat of the recording clock; public so a test can drive a whole
    // take without waiting for it.
    void tick();
    bool clockRunning() const { return clock_.isActive(); }

    void done(int result) override;

private:
    void recordPressed();
    void startTake();
    void stopTake();
    void recorderStateChanged(VoiceRecorder::State state);
    void playPressed();
    void save();
    void discardTake();
    void releaseMedia();
    void refresh();

    State state_;
    std::unique_ptr<VoiceRecorder> recorder_;
    QMediaPlayer* player_ = nullptr;
    QTimer clock_;

    QPushButton* playButton_;
    QProgressBar* progress_;
    QPushButton* recordButton_;
    QPushButton* saveButton_;
};

} // namespace sorvel::ui
