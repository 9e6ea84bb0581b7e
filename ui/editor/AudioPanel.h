#pragma once

#include "TextBindings.h"

#include <QString>
#include <QWidget>

#include <optional>

class QLabel;
class QPushButton;

namespace sorvel::ui {

// The voice note of an item as a panel: in the editor a header with "new", or
// with "edit" and "delete" and the play button; read-only, the play button
// under a header, or nothing at all when there is no voice note.
class AudioPanel : public QWidget {
    Q_OBJECT
public:
    enum class PlayerState { Stop, Playing };

    AudioPanel(bool editable, QWidget* parent = nullptr);

    void setState(bool present, const std::optional<QString>& durationText, PlayerState playerState);
    bool present() const { return present_; }
    // " Play" or " Stop", then " (12s)" once the length is known.
    QString playLabel() const;

signals:
    void playStopClicked();
    void newClicked();
    void editClicked();
    void deleteClicked();

protected:
    void changeEvent(QEvent* event) override;

private:
    void refresh();

    bool editable_;
    bool present_ = false;
    std::optional<QString> durationText_;
    PlayerState playerState_ = PlayerState::Stop;

    QLabel* symbol_;
    QPushButton* newButton_;
    QPushButton* editButton_;
    QPushButton* deleteButton_;
    QPushButton* playButton_;
    TextBindings texts_;
};

} // namespace sorvel::ui
