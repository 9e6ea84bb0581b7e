#pragma once

#include "TextBindings.h"

#include <QWidget>

class QLabel;
class QPushButton;

namespace sorvel::ui {

class VoicePlayButton;
class VoicePlayer;

// The voice note of an item as a panel: in the editor a header with "new", or
// with "edit" and "delete" and the play button; read-only, the play button
// under a header, or nothing at all when there is no voice note.
class AudioPanel : public QWidget {
    Q_OBJECT
public:
    // Shows what player holds and plays it.
    AudioPanel(bool editable, VoicePlayer* player, QWidget* parent = nullptr);

    bool present() const;

signals:
    void newClicked();
    void editClicked();
    void deleteClicked();

protected:
    void changeEvent(QEvent* event) override;

private:
    void refresh();

    bool editable_;
    VoicePlayer* player_;

    QLabel* symbol_;
    QPushButton* newButton_;
    QPushButton* editButton_;
    QPushButton* deleteButton_;
    VoicePlayButton* playButton_;
    TextBindings texts_;
};

} // namespace sorvel::ui
