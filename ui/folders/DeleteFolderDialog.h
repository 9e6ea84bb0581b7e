#pragma once

#include "FolderRecord.h"
#include "widgets/DialogFrame.h"

#include <optional>

class QPushButton;

namespace sorvel::ui {

// Asks before a folder is deleted; its items move to "no folder".
class DeleteFolderDialog : public DialogFrame {
    Q_OBJECT
public:
    DeleteFolderDialog(qint64 folderId, QWidget* parent);

    bool isLoaded() const { return folder_.has_value(); }

private:
    void folderLoaded(std::optional<storage::FolderRecord> folder);
    void confirm();

    std::optional<storage::FolderRecord> folder_;
};

} // namespace sorvel::ui
