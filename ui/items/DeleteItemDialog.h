#pragma once

#include "ItemRecord.h"
#include "widgets/DialogFrame.h"

#include <optional>

namespace sorvel::ui {

// Asks before an item goes: a live item moves to the trash, one already in
// the trash is deleted for good, with its attachment files.
class DeleteItemDialog : public DialogFrame {
    Q_OBJECT
public:
    DeleteItemDialog(qint64 itemId, QWidget* parent);

    bool isLoaded() const { return item_.has_value(); }

private:
    void itemLoaded(std::optional<storage::ItemRecord> item);
    void confirm();

    std::optional<storage::ItemRecord> item_;
    QPushButton* confirm_ = nullptr;
    QPushButton* cancel_;
};

} // namespace sorvel::ui
