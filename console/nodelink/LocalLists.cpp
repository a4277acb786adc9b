#include "nodelink/LocalLists.h"

#include "nodelink/RemoteQueries.h"
#include "storage/Db.h"

namespace kelcon {

QByteArray LocalLists::pointList() {
    return BuildPointList(db_);
}

QByteArray LocalLists::zoneList() {
    return BuildZoneList(db_);
}

QByteArray LocalLists::zoneSummary(std::uint8_t nomZdan, std::uint8_t nomEtaz) {
    return BuildZoneSummary(db_, nomZdan, nomEtaz, 0);
}

QByteArray LocalLists::inactiveList() {
    return BuildInactiveList(db_, clock_.now(), state_.settings().neact02, state_.settings().neact06);
}

void LocalLists::forget(const std::vector<Device>& devices) {
    try {
        for (const Device& d : devices)
            remove_(d.node, d.number, d.type);
    } catch (const DbError&) {
        // Nothing half-deleted stays open on the window's attachment.
        db_.rollback();
        throw;
    }
}

} // namespace kelcon
