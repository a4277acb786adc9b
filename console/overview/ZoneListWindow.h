#pragma once

#include "nodelink/Records.h"
#include "overview/Grid.h"
#include "overview/ListWindow.h"

#include <QPushButton>

#include <vector>

namespace kelcon {

// Rows and column widths of the zone grid: the node, building and floor columns are shown only
// when the records differ in them.
QList<QStringList> zoneRows(const std::vector<TablIPTZ>& records);
QList<int> zoneWidths(const std::vector<TablIPTZ>& records);

// The temperature-zone list (TIPTZForm): the zones of the KEL-06 controllers with their
// temperatures; a double-click opens the group settings of a building or floor, or the zone.
class ZoneListWindow : public ListWindow {
    Q_OBJECT
public:
    ZoneListWindow(ListContext& context, QWidget* parent = nullptr);

    bool start() override;
    QString helpSection() const override { return QStringLiteral("zones"); }
    void takeReply(Code code, QByteArrayView message) override;

    void FillZoneList(const std::vector<TablIPTZ>& records);
    GridView* grid() const { return view_; }
    QPushButton* allBuildingsButton() const { return allButton_; }
    void activate(int row);

private:
    void updateCaption();
    std::vector<TablIPTZ> records_; // what the rows show, for the names of an opened device

    GridModel* model_;
    GridView* view_;
    QPushButton* allButton_;
    bool filled_ = false;
};

} // namespace kelcon
