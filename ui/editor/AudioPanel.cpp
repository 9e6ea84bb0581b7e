/*
 * Shows one voice note through a player it is handed, and turns button clicks into signals for its
 * owner. The panel keeps no copy of whether a note exists: the player's changed signal leads to
 * refresh, which asks the player and sets what is visible. The player is used without a null check
 * and is not deleted here, so it must stay valid for as long as the panel is in use.
 */
#include "AudioPanel.h"

#include "AttachmentHeader.h"
#include "Icons.h"
#include "Translations.h"
#include "widgets/VoicePlayer.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace sorvel::ui {

namespace {
using namespace Qt::StringLiterals;
} // namespace

AudioPanel::AudioPanel(bool editable, VoicePlayer* player, QWidget* parent)
    : QWidget(parent)
    , editable_(editable)
    , player_(player) {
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

    playButton_ = new VoicePlayButton(player_, this);
    playButton_->setObjectName(u"audio_play"_s);
    column->addWidget(playButton_, 0, Qt::AlignLeft);

    texts_.custom([this] { playButton_->setAccessibleDescription(app::tr("audio")); });

    connect(newButton_, &QPushButton::clicked, this, &AudioPanel::newClicked);
    connect(editButton_, &QPushButton::clicked, this, &AudioPanel::editClicked);
    connect(deleteButton_, &QPushButton::clicked, this, &AudioPanel::deleteClicked);
    connect(player_, &VoicePlayer::changed, this, &AudioPanel::refresh);
    // The changed signal reports later changes, so the first state is set here.
    refresh();
}

bool AudioPanel::present() const {
    return player_->present();
}

// Editable without a note shows "new"; editable with one shows "edit", "delete" and play;
// read-only with one shows the symbol and play.
void AudioPanel::refresh() {
    const bool shown = present();
    // Read-only without a voice note the panel takes no room at all.
    setVisible(editable_ || shown);
    symbol_->setVisible(!editable_);
    newButton_->setVisible(editable_ && !shown);
    editButton_->setVisible(editable_ && shown);
    deleteButton_->setVisible(editable_ && shown);
    playButton_->setVisible(shown);
    playButton_->setAccessibleName(player_->label().trimmed());
}

// Runs all the bindings again, including those AttachmentHeader::build added to texts_.
void AudioPanel::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange)
        texts_.apply();
    QWidget::changeEvent(event);
}

} // namespace sorvel::ui
