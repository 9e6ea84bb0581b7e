#include "AudioPanel.h"

#include "AttachmentHeader.h"
#include "Icons.h"
#include "Translations.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace sorvel::ui {

namespace {
using namespace Qt::StringLiterals;

const QColor BLUE = QColor::fromRgba(0xFF2196F3);

} // namespace

AudioPanel::AudioPanel(bool editable, QWidget* parent)
    : QWidget(parent)
    , editable_(editable) {
    setObjectName(u"audio_panel"_s);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);

    const AttachmentHeader header =
        AttachmentHeader::build(this, texts_, u"audio"_s, Symbol::Mic, Symbol::Mic, app::trKey("audio"));
    symbol_ = header.symbol;
    newButton_ = header.newButton;
    editButton_ = header.editButton;
    deleteButton_ = header.deleteButton;
    column->addLayout(header.row);

    playButton_ = new QPushButton(this);
    playButton_->setObjectName(u"audio_play"_s);
    playButton_->setFixedSize(300, 40);
    playButton_->setIconSize(QSize(20, 20));
    column->addWidget(playButton_, 0, Qt::AlignLeft);

    // Three buttons share a caption with the image panel's; the description
    // tells a screen reader whose they are.
    texts_.custom([this] {
        for (QPushButton* b : {newButton_, editButton_, deleteButton_}) {
            b->setAccessibleName(b->text());
            b->setAccessibleDescription(app::tr("audio"));
        }
        playButton_->setAccessibleDescription(app::tr("audio"));
    });

    connect(newButton_, &QPushButton::clicked, this, &AudioPanel::newClicked);
    connect(editButton_, &QPushButton::clicked, this, &AudioPanel::editClicked);
    connect(deleteButton_, &QPushButton::clicked, this, &AudioPanel::deleteClicked);
    connect(playButton_, &QPushButton::clicked, this, &AudioPanel::playStopClicked);
    refresh();
}

void AudioPanel::setState(bool present, const std::optional<QString>& durationText, PlayerState playerState) {
    present_ = present;
    durationText_ = durationText;
    playerState_ = playerState;
    refresh();
}

QString AudioPanel::playLabel() const {
    QString text = playerState_ == PlayerState::Playing ? u" Stop"_s : u" Play"_s;
    if (durationText_)
        text += u" ("_s + *durationText_ + u')';
    return text;
}

void AudioPanel::refresh() {
    // Read-only without a voice note the panel takes no room at all.
    setVisible(editable_ || present_);
    symbol_->setVisible(!editable_);
    newButton_->setVisible(editable_ && !present_);
    editButton_->setVisible(editable_ && present_);
    deleteButton_->setVisible(editable_ && present_);
    playButton_->setVisible(present_);
    const bool playing = playerState_ == PlayerState::Playing;
    playButton_->setIcon(symbolIcon(playing ? Symbol::Stop : Symbol::Play, BLUE, 20));
    playButton_->setText(playLabel());
    playButton_->setAccessibleName(playLabel().trimmed());
}

void AudioPanel::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange)
        texts_.apply();
    QWidget::changeEvent(event);
}

} // namespace sorvel::ui
