#pragma once

#include "CsvImport.h"
#include "TextBindings.h"

#include <QCoroTask>
#include <QWidget>

#include <optional>

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QTreeWidget;
class QWidget;

namespace sorvel::ui {

// The preview of a CSV import, on the settings page: what the file would add
// (items, new folders), what is skipped and why, the duplicates and whether
// to take them anyway, and for a file of unknown columns what each column
// holds. Nothing is written until "import" is pressed; then all or nothing.
class ImportView : public QWidget {
    Q_OBJECT
public:
    explicit ImportView(QWidget* parent = nullptr);

    // Reads the file and shows what an import would do.
    QCoro::Task<void> showFile(QString path);
    // The import as the preview shows it; the file is read again.
    QCoro::Task<void> runImport();

    QPushButton* importButton() const { return import_; }
    QCheckBox* duplicatesBox() const { return duplicates_; }
    QTreeWidget* rows() const { return rows_; }
    // The column chosen for each field of a file of unknown columns.
    QComboBox* columnBox(storage::ImportField field) const;

signals:
    // The preview was shown (or the file refused).
    void previewed();
    // Imported, or left: the page may show something else.
    void finished();

protected:
    void changeEvent(QEvent* event) override;

private:
    QCoro::Task<void> reread();
    void showPreview();
    void showRefusal(const QString& why);
    void fillColumnBoxes();
    storage::ImportOptions options() const;

    TextBindings texts_;
    QString path_;
    std::optional<storage::ImportPreview> preview_;
    std::optional<storage::ColumnMap> columns_;
    QString refusal_;
    bool busy_ = false;
    quint64 generation_ = 0;

    QLabel* file_;
    QLabel* warning_;
    QLabel* format_;
    QWidget* columnsForm_;
    QList<std::pair<storage::ImportField, QComboBox*>> columnBoxes_;
    QLabel* summary_;
    QCheckBox* duplicates_;
    QTreeWidget* rows_;
    QPushButton* import_;
    QPushButton* cancel_;
};

} // namespace sorvel::ui
