#include "update/Archive.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <zip.h>

#include <memory>

namespace kelcon {

namespace {

// An update is a program and a few files; an archive that claims more is not one.
constexpr zip_uint64_t kMaxUnpackedBytes = zip_uint64_t(1) << 30;

struct ArchiveCloser {
    void operator()(zip_t* z) const { zip_discard(z); }
};
struct EntryCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// The archive is unpacked before its signature is checked, so its names are not trusted yet:
// nothing absolute, no step up, no drive letter.
bool safeName(const QString& name) {
    if (name.isEmpty() || name.startsWith(u'/') || name.startsWith(u'\\') || name.contains(u':'))
        return false;
    const QStringList parts = QString(name).replace(u'\\', u'/').split(u'/');
    for (const QString& part : parts) {
        if (part == QLatin1String(".."))
            return false;
    }
    return true;
}

bool unpackEntry(zip_t* zip, zip_uint64_t index, const zip_stat_t& st, const QDir& into) {
    const QString name = QString::fromUtf8(st.name);
    if (!safeName(name))
        return false;
    const QString target = into.filePath(name);
    if (name.endsWith(u'/'))
        return QDir().mkpath(target);
    if (!QDir().mkpath(QFileInfo(target).absolutePath()))
        return false;
    std::unique_ptr<zip_file_t, EntryCloser> entry(zip_fopen_index(zip, index, 0));
    if (!entry)
        return false;
    QFile out(target);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    char buffer[64 * 1024];
    zip_uint64_t written = 0;
    for (;;) {
        const zip_int64_t n = zip_fread(entry.get(), buffer, sizeof buffer);
        if (n < 0)
            return false;
        if (n == 0)
            break;
        written += zip_uint64_t(n);
        if (written > st.size || out.write(buffer, n) != n)
            return false;
    }
    // libzip checks the CRC at the end of the entry; a short entry is caught here.
    return written == st.size && out.flush();
}

} // namespace

bool unpackArchive(const QString& archive, const QString& into) {
    int error = 0;
    std::unique_ptr<zip_t, ArchiveCloser> zip(
        zip_open(QFile::encodeName(archive).constData(), ZIP_RDONLY | ZIP_CHECKCONS, &error));
    if (!zip)
        return false;
    const zip_int64_t count = zip_get_num_entries(zip.get(), 0);
    if (count < 0)
        return false;
    const QDir folder(into);
    zip_uint64_t total = 0;
    for (zip_uint64_t i = 0; i < zip_uint64_t(count); ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        const zip_uint64_t needed = ZIP_STAT_NAME | ZIP_STAT_SIZE;
        if (zip_stat_index(zip.get(), i, 0, &st) != 0 || (st.valid & needed) != needed)
            return false;
        total += st.size;
        if (st.size > kMaxUnpackedBytes || total > kMaxUnpackedBytes)
            return false;
        if (!unpackEntry(zip.get(), i, st, folder))
            return false;
    }
    return true;
}

} // namespace kelcon
