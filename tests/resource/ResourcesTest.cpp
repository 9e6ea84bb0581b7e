#include <QFile>
#include <QImage>
#include <QTest>

#include <rlottie.h>

#include <memory>
#include <string>

// The pictures and animations the screens name must be compiled into the
// program, decode, and be drawn large enough to stay sharp on dense screens.
class ResourcesTest : public QObject {
    Q_OBJECT

private slots:
    void pictureLoads_data();
    void pictureLoads();
    void avatarsAreTintableSilhouettes_data();
    void avatarsAreTintableSilhouettes();
    void animationPlays_data();
    void animationPlays();
};

void ResourcesTest::pictureLoads_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("shownWidth"); // largest logical width a screen shows it at

    QTest::newRow("welcome logo") << "img-logo.png" << 200;
    QTest::newRow("slogan") << "img_sorvel_slogan.png" << 200;
    QTest::newRow("sign-in logo") << "img_logo_ip5.png" << 200;
    QTest::newRow("empty list") << "img_empty.png" << 200;
    QTest::newRow("folder avatar") << "folder.png" << 60;
    QTest::newRow("item avatar") << "item.png" << 50;
    QTest::newRow("success notice") << "ic_success.png" << 30;
    QTest::newRow("failure notice") << "ic_fail.png" << 30;
}

void ResourcesTest::pictureLoads() {
    QFETCH(QString, name);
    QFETCH(int, shownWidth);

    const QImage image(QStringLiteral(":/resource/images/") + name);
    QVERIFY2(!image.isNull(), qPrintable(name));
    QVERIFY2(image.hasAlphaChannel(), qPrintable(name));
    // Three device pixels per logical pixel keeps them crisp up to 300 % scaling.
    QVERIFY2(image.width() >= 3 * shownWidth,
             qPrintable(QStringLiteral("%1 is %2 px wide").arg(name).arg(image.width())));
}

void ResourcesTest::avatarsAreTintableSilhouettes_data() {
    QTest::addColumn<QString>("name");
    QTest::newRow("folder") << "folder.png";
    QTest::newRow("item") << "item.png";
}

// Avatars are tinted by painting the colour through the picture's alpha, so
// the picture must be white (no colour of its own) on a clear background.
void ResourcesTest::avatarsAreTintableSilhouettes() {
    QFETCH(QString, name);

    const QImage image =
        QImage(QStringLiteral(":/resource/images/") + name).convertToFormat(QImage::Format_ARGB32);
    QVERIFY(!image.isNull());
    QCOMPARE(qAlpha(image.pixel(0, 0)), 0);
    const QRgb centre = image.pixel(image.width() / 2, image.height() * 2 / 3);
    QCOMPARE(qAlpha(centre), 255);
    QCOMPARE(centre, qRgba(255, 255, 255, 255));
}

void ResourcesTest::animationPlays_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("loops"); // a looping animation must end where it began

    QTest::newRow("loading") << "a_loading.json" << true;
    QTest::newRow("lock files") << "a_LockFiles.json" << false;
    QTest::newRow("done") << "a_done.json" << false;
}

namespace {
QImage renderFrame(rlottie::Animation& animation, size_t frame, int side) {
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    rlottie::Surface surface(reinterpret_cast<uint32_t*>(image.bits()), size_t(side), size_t(side),
                             size_t(image.bytesPerLine()));
    animation.renderSync(frame, surface);
    return image;
}

int paintedPixels(const QImage& image) {
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            count += qAlpha(image.pixel(x, y)) > 0 ? 1 : 0;
    return count;
}
} // namespace

void ResourcesTest::animationPlays() {
    QFETCH(QString, name);
    QFETCH(bool, loops);

    const QString path = QStringLiteral(":/resource/lottie/") + name;
    QFile file(path);
    QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(path));
    const std::string json = file.readAll().toStdString();
    std::unique_ptr<rlottie::Animation> animation =
        rlottie::Animation::loadFromData(json, path.toStdString());
    QVERIFY2(animation, qPrintable(path));

    const size_t frames = animation->totalFrame();
    QVERIFY(frames >= 1);
    QVERIFY(animation->frameRate() > 0);

    // rlottie skips what it cannot parse, which can leave an animation that
    // loads but shows nothing; the last frame is what stays on screen.
    const QImage last = renderFrame(*animation, frames - 1, 90);
    QVERIFY2(paintedPixels(last) > 90 * 90 / 50, qPrintable(name));
    QVERIFY(paintedPixels(renderFrame(*animation, frames / 2, 90)) > 0);

    if (loops) {
        // One frame past the end is the first again; the step across the seam
        // must be no bigger than an ordinary step inside the loop.
        const QImage first = renderFrame(*animation, 0, 90);
        const QImage second = renderFrame(*animation, 1, 90);
        const auto difference = [](const QImage& a, const QImage& b) {
            qint64 sum = 0;
            for (int y = 0; y < a.height(); ++y)
                for (int x = 0; x < a.width(); ++x)
                    sum += qAbs(qAlpha(a.pixel(x, y)) - qAlpha(b.pixel(x, y)));
            return sum;
        };
        QVERIFY(difference(last, first) <= 2 * difference(first, second));
    }
}

QTEST_GUILESS_MAIN(ResourcesTest)
#include "ResourcesTest.moc"
