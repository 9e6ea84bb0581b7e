/*
 * Shows an item's picture and offers buttons that fit its state. Bytes come in through setImage,
 * which decodes them and lets refresh derive visibility and pixmap from editable_, hasImage_ and
 * picture_. The panel changes no data itself: a button press goes out as a signal, and the owner
 * answers by calling setImage again.
 */
#include "ImagePanel.h"

#include "AttachmentHeader.h"
#include "Icons.h"
#include "Translations.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLoggingCategory>
#include <QPushButton>
#include <QVBoxLayout>

namespace sorvel::ui {

namespace {
Q_LOGGING_CATEGORY(lcImagePanel, "sorvel.ui")

using namespace Qt::StringLiterals;

} // namespace

ImagePanel::ImagePanel(bool editable, QWidget* parent)
    : QWidget(parent)
    , editable_(editable) {
    setObjectName(u"image_panel"_s);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);

    const AttachmentHeader header =
        AttachmentHeader::build(this, texts_, u"image"_s, Symbol::Image, Symbol::Add, app::trKey("image"));
    symbol_ = header.symbol;
    newButton_ = header.newButton;
    editButton_ = header.editButton;
    deleteButton_ = header.deleteButton;
    column->addLayout(header.row);

    pictureLabel_ = new QLabel(this);
    pictureLabel_->setObjectName(u"image_picture"_s);
    column->addWidget(pictureLabel_, 0, Qt::AlignLeft);

    texts_.custom([this] { pictureLabel_->setAccessibleName(app::tr("image")); });

    connect(newButton_, &QPushButton::clicked, this, &ImagePanel::newClicked);
    connect(editButton_, &QPushButton::clicked, this, &ImagePanel::editClicked);
    connect(deleteButton_, &QPushButton::clicked, this, &ImagePanel::deleteClicked);
    refresh();
}

// hasImage_ tells whether bytes were given, not whether they decode. Bytes that cannot be shown
// leave picture_ null, yet an editable panel still offers "edit" and "delete" for them.
void ImagePanel::setImage(const std::optional<QByteArray>& png) {
    hasImage_ = png.has_value();
    picture_ = QImage();
    if (png && !picture_.loadFromData(*png))
        qCWarning(lcImagePanel) << "the image attachment is not a picture this program can show";
    refresh();
}

void ImagePanel::refresh() {
    setVisible(editable_ || hasImage_);
    symbol_->setVisible(!editable_);
    newButton_->setVisible(editable_ && !hasImage_);
    editButton_->setVisible(editable_ && hasImage_);
    deleteButton_->setVisible(editable_ && hasImage_);
    if (picture_.isNull()) {
        pictureLabel_->clear();
        pictureLabel_->hide();
        return;
    }
    // Scales to device pixels, then marks the pixmap with the ratio: at 1.5 it is 450 pixels wide
    // but takes up 300 in the layout. The height follows the proportions, and narrower pictures
    // are enlarged.
    const qreal ratio = devicePixelRatioF();
    QPixmap pixmap =
        QPixmap::fromImage(picture_.scaledToWidth(qRound(PICTURE_WIDTH * ratio), Qt::SmoothTransformation));
    pixmap.setDevicePixelRatio(ratio);
    pictureLabel_->setPixmap(pixmap);
    pictureLabel_->show();
}

void ImagePanel::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange)
        texts_.apply();
    QWidget::changeEvent(event);
}

} // namespace sorvel::ui
