// kelsign: the deployment's side of signed updates.
//
//   kelsign keygen PRIVATE.pem         a new key pair: the private key into PRIVATE.pem (readable
//                                      by its owner only), the public key to standard output, as
//                                      the console's build takes it (-DKELCON_UPDATE_KEY=...)
//   kelsign sign PRIVATE.pem FOLDER    writes FOLDER/update.sig over every other file of FOLDER;
//                                      zip the folder's contents as update.zip afterwards
//   kelsign verify PUBLICHEX FOLDER    exit code 0 when the console would install FOLDER
//
// The private key belongs on the machine that signs, never in the repository.
#include "update/Signature.h"

#include <QCoreApplication>
#include <QFile>
#include <QStringList>

#include <cstdio>

using namespace kelcon;

namespace {

int usage() {
    std::fputs("usage: kelsign keygen PRIVATE.pem | sign PRIVATE.pem FOLDER | verify PUBLICHEX FOLDER\n",
               stderr);
    return 2;
}

int fail(const char* what) {
    std::fprintf(stderr, "kelsign: %s\n", what);
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.size() == 2 && args[0] == QLatin1String("keygen")) {
        const auto pair = generateUpdateKeyPair();
        if (!pair)
            return fail("no key pair could be made");
        QFile f(args[1]);
        if (f.exists())
            return fail("the key file exists already; it is not overwritten");
        if (!f.open(QIODevice::WriteOnly) || !f.setPermissions(QFile::ReadOwner | QFile::WriteOwner) ||
            f.write(pair->privatePem) != pair->privatePem.size())
            return fail("the key file could not be written");
        std::printf("%s\n", pair->publicKey.toHex().constData());
        return 0;
    }
    if (args.size() == 3 && args[0] == QLatin1String("sign")) {
        QFile f(args[1]);
        if (!f.open(QIODevice::ReadOnly))
            return fail("the private key cannot be read");
        if (!signUpdateFolder(args[2], f.readAll()))
            return fail("the folder could not be signed (no files, a link, or not an Ed25519 key)");
        return 0;
    }
    if (args.size() == 3 && args[0] == QLatin1String("verify"))
        return Ed25519UpdateVerifier(QByteArray::fromHex(args[1].toLatin1())).verify(args[2]) ? 0 : 1;
    return usage();
}
