/*
 * Draws folder and item avatars: a picture tinted in the tile's colour, or a symbol for the two
 * pseudo-folders, with the icon text centred on top. Each widget's paintEvent passes its stored
 * values to a paint function that works from its arguments alone, so the same drawing can go
 * through another painter. Tinted pictures are shared through the application-wide pixmap cache.
 */
#include "Avatars.h"

#include "ColorText.h"
#include "Icons.h"
#include "StorageConstants.h"

#include <QGuiApplication>
#include <QPainter>
#include <QPixmap>
#include <QPixmapCache>

namespace sorvel::ui {

namespace {
const QColor kPseudoFolderBlue = QColor::fromRgba(0xFF2196F3);

// The picture tinted with colour at the device pixel size, cached so that list
// rows repaint without scaling and recolouring the picture every time.
QPixmap tinted(const QString& resource, const QColor& color, int size, qreal ratio) {
    // The key names every input that changes the pixels; leaving one out would return a picture of
    // the wrong colour, size or sharpness.
    const QString key = QStringLiteral("sorvel-avatar:%1:%2:%3:%4")
                            .arg(resource)
                            .arg(color.rgba(), 8, 16)
                            .arg(size)
                            .arg(ratio);
    QPixmap pixmap;
    if (QPixmapCache::find(key, &pixmap))
        return pixmap;
    // Size 40 at ratio 1.5 gives 60 device pixels, which the ratio set below makes draw as 40
    // again.
    const int px = qRound(size * ratio);
    QImage image = QImage(resource).scaled(px, px, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    {
        QPainter p(&image);
        // SourceIn takes the colour from the fill and scales its alpha by the picture's, so
        // transparent parts stay transparent and soft edges stay soft.
        p.setCompositionMode(QPainter::CompositionMode_SourceIn);
        p.fillRect(image.rect(), color);
    }
    pixmap = QPixmap::fromImage(image);
    pixmap.setDevicePixelRatio(ratio);
    QPixmapCache::insert(key, pixmap);
    return pixmap;
}

// Leaves its font and pen set on the painter, so callers wrap it in save and restore.
void drawIconText(QPainter& painter, const QRect& box, const QString& text, int pixelSize) {
    if (text.isEmpty())
        return;
    QFont font = painter.font();
    font.setPixelSize(pixelSize);
    painter.setFont(font);
    painter.setPen(Qt::black);
    painter.drawText(box, Qt::AlignCenter, text);
}

qreal ratioOf(const QPainter& painter) {
    return painter.device() ? painter.device()->devicePixelRatioF() : qGuiApp->devicePixelRatio();
}

// A 50-wide box at x 10 puts a size of 40 at x 15. A box smaller than the size gives a negative
// offset, and the square sticks out on both sides.
QRect centred(const QRect& box, int size) {
    return QRect(box.x() + (box.width() - size) / 2, box.y() + (box.height() - size) / 2, size, size);
}
} // namespace

FolderAvatar::FolderAvatar(std::optional<qint64> folderId, std::optional<QString> colorText, QString iconText,
                           AvatarSize size, QWidget* parent)
    : QWidget(parent)
    , folderId_(folderId)
    , colorText_(std::move(colorText))
    , iconText_(std::move(iconText))
    , size_(size) {
    // sizeHint reads size_, which the initialiser list has already set.
    setFixedSize(sizeHint());
    setAccessibleName(iconText_);
}

void FolderAvatar::paint(QPainter& painter, const QRect& box, std::optional<qint64> folderId,
                         const std::optional<QString>& colorText, const QString& iconText, AvatarSize size) {
    const int picture = pictureSize(size);
    const QRect area = centred(box, picture);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // An empty folderId equals neither constant, so it gets the tinted folder picture. The
    // pseudo-folders ignore colorText.
    if (folderId == storage::TRASH_FOLDER_ID)
        paintSymbol(painter, area, Symbol::Trash, kPseudoFolderBlue);
    else if (folderId == storage::NO_FOLDER_ID)
        paintSymbol(painter, area, Symbol::NoFolder, kPseudoFolderBlue);
    else
        painter.drawPixmap(area.topLeft(), tinted(QStringLiteral(":/resource/images/folder.png"),
                                                  tileColor(colorText), picture, ratioOf(painter)));
    drawIconText(painter, area, iconText, size == AvatarSize::Small ? 18 : 36);
    painter.restore();
}

QSize FolderAvatar::sizeHint() const {
    return QSize(pictureSize(size_), pictureSize(size_));
}

void FolderAvatar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    paint(p, rect(), folderId_, colorText_, iconText_, size_);
}

ItemAvatar::ItemAvatar(std::optional<QString> colorText, QString iconText, AvatarSize size, QWidget* parent)
    : QWidget(parent)
    , colorText_(std::move(colorText))
    , iconText_(std::move(iconText))
    , size_(size) {
    setFixedSize(sizeHint());
    setAccessibleName(iconText_);
}

void ItemAvatar::paint(QPainter& painter, const QRect& box, const std::optional<QString>& colorText,
                       const QString& iconText, AvatarSize size) {
    const int picture = pictureSize(size);
    const QRect area = centred(box, picture);
    painter.save();
    painter.drawPixmap(area.topLeft(), tinted(QStringLiteral(":/resource/images/item.png"),
                                              tileColor(colorText), picture, ratioOf(painter)));
    drawIconText(painter, area, iconText, size == AvatarSize::Small ? 26 : 46);
    painter.restore();
}

// The avatar's size is fixed at construction, so new values need a repaint but no new layout.
void ItemAvatar::setValues(std::optional<QString> colorText, QString iconText) {
    colorText_ = std::move(colorText);
    iconText_ = std::move(iconText);
    setAccessibleName(iconText_);
    update();
}

QSize ItemAvatar::sizeHint() const {
    return QSize(pictureSize(size_), pictureSize(size_));
}

void ItemAvatar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    paint(p, rect(), colorText_, iconText_, size_);
}

} // namespace sorvel::ui
