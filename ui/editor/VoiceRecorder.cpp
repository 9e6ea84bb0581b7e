#include "VoiceRecorder.h"

#include <QAudioDevice>
#include <QAudioInput>
#include <QDebug>
#include <QMediaCaptureSession>
#include <QMediaDevices>
#include <QMediaFormat>
#include <QMediaRecorder>
#include <QUrl>

#include <stdexcept>

using namespace Qt::StringLiterals;

namespace sorvel::ui {

namespace {

QMediaFormat voiceFormat() {
    // Mpeg4Audio rather than Mpeg4 keeps the ".m4a" name the player expects.
    QMediaFormat format(QMediaFormat::Mpeg4Audio);
    format.setAudioCodec(QMediaFormat::AudioCodec::AAC);
    return format;
}

class MediaVoiceRecorder final : public VoiceRecorder {
public:
    MediaVoiceRecorder()
        : session_(new QMediaCaptureSession(this))
        , recorder_(new QMediaRecorder(this)) {
        session_->setRecorder(recorder_);
        connect(recorder_, &QMediaRecorder::recorderStateChanged, this,
                [this](QMediaRecorder::RecorderState state) {
                    switch (state) {
                    case QMediaRecorder::RecordingState:
                        emit stateChanged(State::Record);
                        break;
                    case QMediaRecorder::PausedState:
                        emit stateChanged(State::Pause);
                        break;
                    case QMediaRecorder::StoppedState:
                        emit stateChanged(State::Stop);
                        break;
                    }
                });
        connect(recorder_, &QMediaRecorder::errorOccurred, this,
                [](QMediaRecorder::Error, const QString& text) { qDebug().noquote() << text; });
    }

    ~MediaVoiceRecorder() override {
        // The microphone must be free once the dialog is gone.
        recorder_->disconnect(this);
        recorder_->stop();
        session_->setRecorder(nullptr);
        session_->setAudioInput(nullptr);
        delete recorder_;
        delete input_;
    }

    // Qt 6.4 has no permission request on this platform: access to the
    // microphone is the system's business, so it counts as granted.
    bool microphoneAllowed() override { return true; }

    bool aacLcSupported() const override {
        // Qt's AAC encoder through GStreamer is AAC-LC.
        return voiceFormat().isSupported(QMediaFormat::Encode);
    }

    bool hasInputDevice() const override { return !QMediaDevices::audioInputs().isEmpty(); }

    void start(const QString& path) override {
        if (!input_) {
            // Opened only now, so that a dialog never used holds no microphone.
            input_ = new QAudioInput(QMediaDevices::defaultAudioInput(), this);
            session_->setAudioInput(input_);
        }
        recorder_->setMediaFormat(voiceFormat());
        recorder_->setEncodingMode(QMediaRecorder::ConstantBitRateEncoding);
        recorder_->setAudioBitRate(128000);
        recorder_->setAudioSampleRate(44100);
        recorder_->setAudioChannelCount(1);
        recorder_->setOutputLocation(QUrl::fromLocalFile(path));
        recorder_->record();
        if (recorder_->error() != QMediaRecorder::NoError)
            throw std::runtime_error(recorder_->errorString().toStdString());
    }

    QString stop() override {
        recorder_->stop();
        const QUrl written = recorder_->actualLocation();
        return written.isLocalFile() ? written.toLocalFile() : written.toString();
    }

private:
    QMediaCaptureSession* session_;
    QMediaRecorder* recorder_;
    QAudioInput* input_ = nullptr;
};

} // namespace

std::unique_ptr<VoiceRecorder> VoiceRecorder::createMediaRecorder() {
    return std::make_unique<MediaVoiceRecorder>();
}

QString VoiceRecorder::stateName(State state) {
    switch (state) {
    case State::Record:
        return u"record"_s;
    case State::Pause:
        return u"pause"_s;
    case State::Stop:
        break;
    }
    return u"stop"_s;
}

} // namespace sorvel::ui
