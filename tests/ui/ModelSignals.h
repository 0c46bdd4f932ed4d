// What a grid model signals, recorded for the tests: resets, row inserts,
// changed row ranges and current rows. The connections belong to the
// recorder and end with it, so a model that still signals after a test's
// body (while its fixture is torn down) reaches nothing that is gone.
#pragma once

#include <QObject>
#include <utility>
#include <vector>

#include "ui/DataSetModel.h"

namespace uitest {

class ModelSignals : public QObject {
 public:
  explicit ModelSignals(ui::DataSetModel& model) {
    connect(&model, &QAbstractItemModel::modelReset, this, [this] { ++resets; });
    connect(&model, &QAbstractItemModel::rowsInserted, this, [this] { ++inserts; });
    connect(&model, &QAbstractItemModel::dataChanged, this,
            [this](const QModelIndex& a, const QModelIndex& b) { changed.emplace_back(a.row(), b.row()); });
    connect(&model, &ui::DataSetModel::currentRowChanged, this, [this](int row) { current.push_back(row); });
  }

  int resets = 0;
  int inserts = 0;
  std::vector<std::pair<int, int>> changed;  // first and last row of each change
  std::vector<int> current;
};

}  // namespace uitest
