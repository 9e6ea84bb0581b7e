#pragma once

#include <QObject>
#include <QString>

#include <memory>

namespace sorvel::ui {

// What the recording dialog needs from a microphone recorder. The dialog only
// reacts to stateChanged, so a test can stand in for the device and drive the
// dialog through any order of events.
class VoiceRecorder : public QObject {
    Q_OBJECT
public:
    enum class State { Stop, Record, Pause };

    using QObject::QObject;

    virtual bool microphoneAllowed() = 0;
    virtual bool aacLcSupported() const = 0;
    virtual bool hasInputDevice() const = 0;
    // Starts a take into path in the fixed voice-note format; throws when the
    // recorder cannot start.
    virtual void start(const QString& path) = 0;
    // Finishes the file and returns the path the recorder reports having written.
    virtual QString stop() = 0;

    // Records from the default microphone: AAC-LC in an m4a container,
    // 128 kbit/s, 44.1 kHz, mono. Reports Record once the first samples
    // arrive, so that a clock started then counts what the file holds.
    static std::unique_ptr<VoiceRecorder> createMicrophoneRecorder();

    static QString stateName(State state);

signals:
    void stateChanged(sorvel::ui::VoiceRecorder::State state);
};

} // namespace sorvel::ui
