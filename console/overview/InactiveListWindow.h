#pragma once

#include "nodelink/Records.h"
#include "overview/Grid.h"
#include "overview/ListWindow.h"

#include <QPushButton>

#include <vector>

namespace kelcon {

inline const QString kDeleteMark = QStringLiteral("✓");

QList<QStringList> inactiveRows(const std::vector<TablNoActUstr>& records);

// "Список неактивных устройств" (TIPNoActForm): the silent devices of the register; the operator
// marks those that are gone and removes them from the register.
class InactiveListWindow : public ListWindow {
    Q_OBJECT
public:
    InactiveListWindow(ListContext& context, QWidget* parent = nullptr);

    bool start() override;
    QString helpSection() const override { return QStringLiteral("inactive"); }
    void takeReply(Code code, QByteArrayView message) override;

    void fillRows(const std::vector<TablNoActUstr>& records);
    GridView* grid() const { return view_; }
    QPushButton* deleteButton() const { return delete_; }
    void toggleMark(int row);
    void deleteMarked();

private:
    void deleteRows();

    GridModel* model_;
    GridView* view_;
    QPushButton* delete_;
};

} // namespace kelcon
