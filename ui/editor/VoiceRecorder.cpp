// GLib names a struct member "signals", which Qt defines as a macro: GStreamer
// goes first.
#include <gst/gst.h>

#include "VoiceRecorder.h"

#include <QAudioDevice>
#include <QDebug>
#include <QMediaDevices>
#include <QPointer>
#include <QTimer>

#include <stdexcept>

using namespace Qt::StringLiterals;

namespace sorvel::ui {

namespace {

constexpr int kBitRate = 128000;
constexpr int kSampleRate = 44100;
// How long a stop may take to write the file's index after the last samples.
constexpr int kFinishTimeoutMs = 5000;

QString messageText(GstMessage* message) {
    GError* error = nullptr;
    gchar* debug = nullptr;
    gst_message_parse_error(message, &error, &debug);
    QString text = QString::fromUtf8(error ? error->message : "recording failed");
    if (error)
        g_error_free(error);
    g_free(debug);
    return text;
}

bool gstreamerReady() {
    static const bool ready = [] {
        GError* error = nullptr;
        const bool ok = gst_init_check(nullptr, nullptr, &error);
        if (error) {
            qDebug().noquote() << error->message;
            g_error_free(error);
        }
        return ok;
    }();
    return ready;
}

bool hasElement(const char* factory) {
    GstElementFactory* found = gst_element_factory_find(factory);
    if (!found)
        return false;
    gst_object_unref(found);
    return true;
}

// Qt 6.4's recorder neither keeps to the channel count asked of it nor says
// when the microphone's first samples arrive, so the voice note goes through a
// pipeline of our own: the format is fixed by caps, and the dialog's clock
// starts with the first buffer the microphone delivers.
class PipelineVoiceRecorder final : public VoiceRecorder {
public:
    ~PipelineVoiceRecorder() override { release(); }

    // Qt 6.4 has no permission request on this platform: access to the
    // microphone is the system's business, so it counts as granted.
    bool microphoneAllowed() override { return true; }

    // voaacenc writes AAC-LC only.
    bool aacLcSupported() const override {
        return gstreamerReady() && hasElement("voaacenc") && hasElement("mp4mux");
    }

    // The same list the rest of the program sees; empty without an audio server.
    bool hasInputDevice() const override { return !QMediaDevices::audioInputs().isEmpty(); }

    void start(const QString& path) override {
        release();
        if (!gstreamerReady())
            throw std::runtime_error("GStreamer is not available");
        const char* source = hasElement("pulsesrc") ? "pulsesrc" : "autoaudiosrc";
        GError* error = nullptr;
        const QByteArray description =
            QByteArray(source) + " name=mic ! audioconvert ! audioresample ! audio/x-raw,channels=1,rate=" +
            QByteArray::number(kSampleRate) + " ! voaacenc bitrate=" + QByteArray::number(kBitRate) +
            " ! aacparse ! mp4mux ! filesink name=out";
        GstElement* pipeline = gst_parse_launch(description.constData(), &error);
        if (error) {
            const std::string text = error->message;
            g_error_free(error);
            if (pipeline)
                gst_object_unref(pipeline);
            throw std::runtime_error(text);
        }
        pipeline_ = pipeline;
        GstElement* out = gst_bin_get_by_name(GST_BIN(pipeline_), "out");
        g_object_set(out, "location", path.toUtf8().constData(), nullptr);
        gst_object_unref(out);
        path_ = path;

        GstElement* mic = gst_bin_get_by_name(GST_BIN(pipeline_), "mic");
        GstPad* pad = gst_element_get_static_pad(mic, "src");
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &PipelineVoiceRecorder::firstBuffer,
                          new Take{QPointer<PipelineVoiceRecorder>(this), ++takes_},
                          [](gpointer take) { delete static_cast<Take*>(take); });
        gst_object_unref(pad);
        gst_object_unref(mic);

        GstBus* bus = gst_element_get_bus(pipeline_);
        gst_bus_set_sync_handler(bus, &PipelineVoiceRecorder::busMessage,
                                 new Take{QPointer<PipelineVoiceRecorder>(this), takes_},
                                 [](gpointer take) { delete static_cast<Take*>(take); });
        gst_object_unref(bus);

        if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
            const QString text = popError();
            release();
            throw std::runtime_error(text.toStdString());
        }
    }

    // Returns at once: the end of stream lets mp4mux write its index, which
    // may take a while, and the interface must not wait for it. Stop is
    // reported when the file is finished (or given up on).
    QString stop() override {
        if (!pipeline_ || finishing_)
            return path_;
        finishing_ = true;
        gst_element_send_event(pipeline_, gst_event_new_eos());
        QTimer::singleShot(kFinishTimeoutMs, this, [this, take = takes_] {
            if (takes_ != take || !finishing_)
                return;
            qDebug().noquote() << "the recording did not finish in time:" << path_;
            finish();
        });
        return path_;
    }

private:
    struct Take {
        QPointer<PipelineVoiceRecorder> recorder;
        int number;
    };

    // Runs on the pipeline's streaming thread.
    static GstPadProbeReturn firstBuffer(GstPad*, GstPadProbeInfo*, gpointer data) {
        const Take take = *static_cast<Take*>(data);
        QMetaObject::invokeMethod(
            take.recorder.data(),
            [take] {
                if (take.recorder && take.recorder->pipeline_ && take.recorder->takes_ == take.number)
                    emit take.recorder->stateChanged(State::Record);
            },
            Qt::QueuedConnection);
        return GST_PAD_PROBE_REMOVE;
    }

    // Runs on whichever thread posts: an error during a take, or the end of
    // stream after a stop, ends it on the user-interface thread; everything
    // else stays on the bus.
    static GstBusSyncReply busMessage(GstBus*, GstMessage* message, gpointer data) {
        const GstMessageType type = GST_MESSAGE_TYPE(message);
        if (type != GST_MESSAGE_ERROR && type != GST_MESSAGE_EOS)
            return GST_BUS_PASS;
        const Take take = *static_cast<Take*>(data);
        const QString text = type == GST_MESSAGE_ERROR ? messageText(message) : QString();
        QMetaObject::invokeMethod(
            take.recorder.data(),
            [take, text] {
                if (!take.recorder || !take.recorder->pipeline_ || take.recorder->takes_ != take.number)
                    return;
                if (!text.isEmpty())
                    qDebug().noquote() << text;
                take.recorder->finish();
            },
            Qt::QueuedConnection);
        return GST_BUS_PASS;
    }

    void finish() {
        release();
        emit stateChanged(State::Stop);
    }

    QString popError() {
        GstBus* bus = gst_element_get_bus(pipeline_);
        GstMessage* message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
        gst_object_unref(bus);
        if (!message)
            return u"the microphone could not be opened"_s;
        const QString text = messageText(message);
        gst_message_unref(message);
        return text;
    }

    // Stopping the pipeline closes the microphone.
    void release() {
        if (!pipeline_)
            return;
        gst_element_set_state(pipeline_, GST_STATE_NULL);
        gst_object_unref(pipeline_);
        pipeline_ = nullptr;
        finishing_ = false;
    }

    GstElement* pipeline_ = nullptr;
    bool finishing_ = false;
    QString path_;
    int takes_ = 0;
};

} // namespace

std::unique_ptr<VoiceRecorder> VoiceRecorder::createMicrophoneRecorder() {
    return std::make_unique<PipelineVoiceRecorder>();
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
