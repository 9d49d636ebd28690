/*
 * Keeps the result rows in a vector in arrival order and serves them to QML reversed, so model row
 * r is rows_[count() - 1 - r] and the newest row is on top. While a row is in the list, its
 * thumbnail is held in the process-wide ThumbnailProvider table under the row id. It is removed
 * when the row leaves or the list is destroyed. Edits go through update, which changes a copy and
 * hands it to replace. replace reports a changed row when the id is kept, and a removal followed
 * by an insertion when it differs.
 */
#include "ui/ProcessedImageList.h"

#include "ui/ThumbnailProvider.h"

namespace glintra {

ProcessedImageList::ProcessedImageList(QObject* parent)
    : QAbstractListModel(parent)
{
}

ProcessedImageList::~ProcessedImageList()
{
    // Drops every row's thumbnail from the shared table, since no view of this list can ask for
    // them any more.
    for (const ProcessedImage& row : rows_)
        ThumbnailProvider::remove(row.id);
}

int ProcessedImageList::indexOf(const QUuid& id) const
{
    for (size_t i = 0; i < rows_.size(); ++i)
        if (rows_[i].id == id) return int(i);
    return -1;
}

void ProcessedImageList::append(ProcessedImage row)
{
    ThumbnailProvider::insert(row.id, row.thumbnail);
    // A new row is the newest, so it enters at model row 0 whatever the vector's size.
    beginInsertRows({}, 0, 0);
    rows_.push_back(std::move(row));
    endInsertRows();
}

void ProcessedImageList::replace(int index, ProcessedImage row)
{
    ProcessedImage& slot = rows_.at(size_t(index));
    // Computed before any erase, while count() still includes the old row, so the same model row
    // serves both the removal and the insertion.
    const int shown = modelRow(index);
    if (slot.id == row.id) {
        slot = std::move(row);
        const QModelIndex changed = createIndex(shown, 0);
        Q_EMIT dataChanged(changed, changed);
        return;
    }
    // Another row in the same place: the view lets the old one leave and the new one come in.
    beginRemoveRows({}, shown, shown);
    ThumbnailProvider::remove(slot.id);
    rows_.erase(rows_.begin() + index);
    endRemoveRows();
    beginInsertRows({}, shown, shown);
    ThumbnailProvider::insert(row.id, row.thumbnail);
    rows_.insert(rows_.begin() + index, std::move(row));
    endInsertRows();
}

void ProcessedImageList::update(int index, const std::function<void(ProcessedImage&)>& change)
{
    ProcessedImage row = rows_.at(size_t(index));
    change(row);
    replace(index, std::move(row));
}

int ProcessedImageList::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count(); }

QVariant ProcessedImageList::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() < 0 || index.row() >= count()) return {};
    // Reversed lookup: with 3 rows, model row 0 reads rows_[2] and model row 2 reads rows_[0].
    const ProcessedImage& row = rows_[size_t(count() - 1 - index.row())];
    switch (role) {
    case IdRole:
        return row.id.toString(QUuid::WithoutBraces);
    case ThumbnailSourceRole:
        return ThumbnailProvider::source(row.id);
    case OriginalURLRole:
        return row.originalURL.value_or(QUrl());
    case HasOriginalURLRole:
        return row.originalURL.has_value();
    case DescriptionRole:
        return row.description;
    case ErrorMessageRole:
        return row.errorMessage.value_or(QString());
    case HasErrorMessageRole:
        return row.errorMessage.has_value();
    case IsProcessingRole:
        return row.isProcessing;
    case RenamedFilenameRole:
        return row.renamedFilename.value_or(QString());
    case HasRenamedFilenameRole:
        return row.renamedFilename.has_value();
    case OptimizationLineRole:
        return row.optimizationInfo ? optimizationLine(*row.optimizationInfo) : QString();
    case HasOptimizationInfoRole:
        return row.optimizationInfo.has_value();
    default:
        return {};
    }
}

QHash<int, QByteArray> ProcessedImageList::roleNames() const
{
    return {
        { IdRole, "rowId" },
        { ThumbnailSourceRole, "thumbnailSource" },
        { OriginalURLRole, "originalURL" },
        { HasOriginalURLRole, "hasOriginalURL" },
        { DescriptionRole, "description" },
        { ErrorMessageRole, "errorMessage" },
        { HasErrorMessageRole, "hasErrorMessage" },
        { IsProcessingRole, "isProcessing" },
        { RenamedFilenameRole, "renamedFilename" },
        { HasRenamedFilenameRole, "hasRenamedFilename" },
        { OptimizationLineRole, "optimizationLine" },
        { HasOptimizationInfoRole, "hasOptimizationInfo" },
    };
}

} // namespace glintra
