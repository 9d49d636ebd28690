#pragma once

#include "ui/ProcessedImage.h"

#include <QAbstractListModel>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <vector>

namespace glintra {

// A main window's rows, kept in arrival order and shown newest first.
// Rows are only appended and replaced in place, never removed. A row replaced by one
// with another id (after a rename) leaves the model and the new one enters at its place.
class ProcessedImageList : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by ContentView")

public:
    enum Role {
        IdRole = Qt::UserRole + 1,
        ThumbnailSourceRole,
        OriginalURLRole,
        HasOriginalURLRole,
        DescriptionRole,
        ErrorMessageRole,
        HasErrorMessageRole,
        IsProcessingRole,
        RenamedFilenameRole,
        HasRenamedFilenameRole,
        OptimizationLineRole,
        HasOptimizationInfoRole,
    };

    explicit ProcessedImageList(QObject* parent = nullptr);
    ~ProcessedImageList() override;

    // In arrival order (index 0 is the oldest).
    const std::vector<ProcessedImage>& rows() const { return rows_; }
    int count() const { return int(rows_.size()); }
    const ProcessedImage& at(int index) const { return rows_.at(size_t(index)); }
    // The position of the first row with the id, or -1.
    int indexOf(const QUuid& id) const;

    void append(ProcessedImage row);
    void replace(int index, ProcessedImage row);
    void update(int index, const std::function<void(ProcessedImage&)>& change);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

private:
    // The model shows the rows in reverse: model row 0 is the newest.
    int modelRow(int index) const { return count() - 1 - index; }

    std::vector<ProcessedImage> rows_;
};

} // namespace glintra
