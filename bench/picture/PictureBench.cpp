// A 4000 x 3000 photo in the annotation editor: how long the window is held
// by loading it, painting views at several zooms, drawing on it and saving it.
// The dialog reads and compresses on the worker; a 5 ms heartbeat on the
// window's thread shows the longest time the window could not answer.
//
// Usage: bench_picture (offscreen unless QT_QPA_PLATFORM names a display)

#include "../support/BenchSupport.h"
#include "editor/AnnotationCanvas.h"
#include "editor/AnnotationEditor.h"
#include "editor/ImageEditDialog.h"

#include "AppEvents.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QImage>
#include <QPushButton>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QWheelEvent>

#include <cmath>
#include <cstdio>

using namespace sorvel;
using namespace sorvel::ui;
using namespace Qt::StringLiterals;

namespace {

// Smooth colour ramps with a little grain, so that it compresses like a
// photo rather than like a flat drawing.
QImage photoLike(int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    QRandomGenerator noise(7);
    for (int y = 0; y < height; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            const int grain = int(noise.bounded(9)) - 4;
            const int r = std::clamp(int(128 + 100 * std::sin(x / 350.0)) + grain, 0, 255);
            const int g = std::clamp(int(128 + 100 * std::cos(y / 270.0)) + grain, 0, 255);
            const int b = std::clamp(int(128 + 90 * std::sin((x + y) / 500.0)) + grain, 0, 255);
            line[x] = qRgb(r, g, b);
        }
    }
    return image;
}

double msSince(const QElapsedTimer& timer) {
    return timer.nsecsElapsed() / 1e6;
}

// The longest gap between two ticks of a 5 ms timer while waiting for a signal.
double longestStall(QSignalSpy& until, double* totalMs) {
    QElapsedTimer whole;
    whole.start();
    QElapsedTimer sinceTick;
    sinceTick.start();
    double longest = 0;
    QTimer beat;
    QObject::connect(&beat, &QTimer::timeout, [&] {
        longest = std::max(longest, msSince(sinceTick));
        sinceTick.restart();
    });
    beat.start(5);
    until.wait(60000);
    longest = std::max(longest, msSince(sinceTick));
    *totalMs = msSince(whole);
    return longest;
}

} // namespace

int main(int argc, char** argv) {
    sorvel::bench::quietOffscreen();
    QApplication app(argc, argv);
    QTemporaryDir dir;
    const QString path = dir.filePath(u"temp.png"_s);
    if (!photoLike(4000, 3000).save(path, "PNG")) {
        std::fprintf(stderr, "cannot write the test picture\n");
        return 1;
    }
    const qint64 fileBytes = QFileInfo(path).size();

    AnnotationEditor editor;
    editor.resize(600, 900);
    editor.show();
    (void)QTest::qWaitForWindowExposed(&editor);
    AnnotationCanvas* canvas = editor.canvas();

    QElapsedTimer timer;
    timer.start();
    editor.loadPicture(path);
    const double loadMs = msSince(timer);

    timer.restart();
    canvas->repaint();
    const double fitPaintMs = msSince(timer);

    // Wheel steps in to the closest view and out again, one paint each.
    QList<double> zoomFrames;
    const QPointF at = QRectF(canvas->rect()).center() + QPointF(40, -60);
    for (int step = 0; step < 26; ++step) {
        const int delta = step < 13 ? 120 : -120;
        QWheelEvent wheel(at, canvas->mapToGlobal(at), {}, {0, delta}, Qt::NoButton, {}, Qt::NoScrollPhase,
                          false);
        timer.restart();
        QApplication::sendEvent(canvas, &wheel);
        canvas->repaint();
        zoomFrames << msSince(timer);
    }

    // A free-hand stroke of 200 moves at a middle zoom, one paint each.
    canvas->setZoom(3);
    editor.setTool(AnnotationTool::Drawing);
    QList<double> strokeFrames;
    QTest::mousePress(canvas, Qt::LeftButton, {}, QPoint(100, 300));
    for (int i = 0; i < 200; ++i) {
        timer.restart();
        QTest::mouseMove(canvas, QPoint(100 + 2 * i, 300 + int(60 * std::sin(i / 15.0))));
        canvas->repaint();
        strokeFrames << msSince(timer);
    }
    QTest::mouseRelease(canvas, Qt::LeftButton, {}, QPoint(500, 300));
    editor.setTool(AnnotationTool::Line);
    for (int i = 0; i < 30; ++i) {
        QTest::mousePress(canvas, Qt::LeftButton, {}, QPoint(50 + 10 * i, 100));
        QTest::mouseRelease(canvas, Qt::LeftButton, {}, QPoint(80 + 10 * i, 600));
    }

    timer.restart();
    const QImage drawn = canvas->rendered();
    const double renderMs = msSince(timer);
    timer.restart();
    const auto png = AnnotationEditor::encodePng(drawn);
    const double encodeMs = msSince(timer);

    // The same through the dialog, as the user meets it.
    auto* dialog = new ImageEditDialog(path, nullptr);
    dialog->present();
    QSignalSpy shown(dialog, &ImageEditDialog::pictureShown);
    double openMs = 0;
    const double openStall = longestStall(shown, &openMs);
    AnnotationCanvas* dialogCanvas = dialog->editor()->canvas();
    for (int i = 0; i < 30; ++i) {
        QTest::mousePress(dialogCanvas, Qt::LeftButton, {}, QPoint(50 + 10 * i, 100));
        QTest::mouseRelease(dialogCanvas, Qt::LeftButton, {}, QPoint(80 + 10 * i, 600));
    }
    QSignalSpy edited(&app::AppEvents::instance(), &app::AppEvents::ImageEdited);
    dialog->findChild<QPushButton*>(u"save"_s)->click();
    double saveMs = 0;
    const double saveStall = longestStall(edited, &saveMs);

    std::printf("picture 4000 x 3000, file %.1f MB; %lld shapes\n", fileBytes / 1e6,
                qlonglong(canvas->shapes().size()));
    std::printf(
        "read and zoom copies: %.0f ms; draw shapes at full size: %.0f ms; compress: %.0f ms, %.1f MB\n",
        loadMs, renderMs, encodeMs, png ? png->size() / 1e6 : 0.0);
    std::printf("first paint, whole picture: %.1f ms\n", fitPaintMs);
    std::printf("wheel zoom frame: median %.1f ms, worst %.1f ms\n", bench::median(zoomFrames),
                bench::percentile(zoomFrames, 1.0));
    std::printf("free-hand frame at 3x: median %.1f ms, worst %.1f ms\n", bench::median(strokeFrames),
                bench::percentile(strokeFrames, 1.0));
    std::printf("dialog: picture shown after %.0f ms, window held at most %.0f ms\n", openMs, openStall);
    std::printf("dialog: saved after %.0f ms, window held at most %.0f ms\n", saveMs, saveStall);
    std::printf("resident memory: %.0f MB\n", bench::residentMb());
    std::printf("RESULT load_ms=%.0f render_ms=%.0f encode_ms=%.0f export_mb=%.1f fit_paint_ms=%.1f "
                "zoom_frame_worst_ms=%.1f stroke_frame_worst_ms=%.1f open_ms=%.0f open_stall_ms=%.0f "
                "save_ms=%.0f save_stall_ms=%.0f rss_mb=%.0f\n",
                loadMs, renderMs, encodeMs, png ? png->size() / 1e6 : 0.0, fitPaintMs,
                bench::percentile(zoomFrames, 1.0), bench::percentile(strokeFrames, 1.0), openMs, openStall,
                saveMs, saveStall, bench::residentMb());
    return 0;
}
