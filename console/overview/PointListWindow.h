#pragma once

#include "nodelink/Records.h"
#include "overview/Grid.h"
#include "overview/ListWindow.h"

#include <vector>

namespace kelcon {

// Rows and column widths of the heating-point grid for a record list.
QList<QStringList> pointRows(const std::vector<TablIPTP>& records);
QList<int> pointWidths(const std::vector<TablIPTP>& records);

// "Тепловые пункты" (TIPTPForm): every KEL-02, KEL-04 and KEL-08 of the register; a double-click
// asks the controller for its data and opens its window.
class PointListWindow : public ListWindow {
    Q_OBJECT
public:
    PointListWindow(ListContext& context, QWidget* parent = nullptr);

    bool start() override;
    QString helpSection() const override { return QStringLiteral("points"); }
    void takeReply(Code code, QByteArrayView message) override;

    void FillPointList(const std::vector<TablIPTP>& records);
    GridView* grid() const { return view_; }
    void activate(int row); // double-click or Enter on a row

protected:
    void showEvent(QShowEvent* event) override;

private:
    void updateCaption();
    std::vector<TablIPTP> records_; // what the rows show, for the names of an opened device
    void openSingle();

    GridModel* model_;
    GridView* view_;
    bool filled_ = false;
};

} // namespace kelcon
