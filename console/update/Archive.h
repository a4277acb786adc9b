#pragma once

#include <QString>

namespace kelcon {

// Unpacks the zip archive into the folder (which exists), keeping its sub-folders. False, with
// nothing promised about what is already written, when the archive cannot be read, an entry
// would land outside the folder or unpack to more than a program ever needs, or a file cannot be
// written.
bool unpackArchive(const QString& archive, const QString& into);

} // namespace kelcon
