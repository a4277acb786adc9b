/*
 * Signs and checks an update folder with Ed25519 through OpenSSL's EVP interface. updateManifest
 * walks the folder, hashes each regular file with SHA-256 and lists hash and relative path in
 * sorted path order. It leaves update.sig out, so writing the signature never changes what was
 * signed. signUpdateFolder signs that manifest and writes update.sig. Ed25519UpdateVerifier reads
 * update.sig back, rebuilds the manifest from the files on disk and verifies it against one raw
 * public key. The deleter structs tie each OpenSSL object to a unique_ptr, so every early return
 * frees it.
 */
#include "update/Signature.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace kelcon {

namespace {

// Fixed sizes of an Ed25519 raw public key and signature; the buffers and length checks below are
// sized by them.
constexpr int kEd25519KeySize = 32;
constexpr int kEd25519SignatureSize = 64;

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

const unsigned char* bytes(const QByteArray& b) {
    return reinterpret_cast<const unsigned char*>(b.constData());
}

// Rejects a PEM that parses but holds a key other than Ed25519, so the fixed sizes above hold for
// every key returned.
Pkey readPrivate(const QByteArray& pem) {
    Bio bio(BIO_new_mem_buf(pem.constData(), int(pem.size())));
    if (!bio)
        return nullptr;
    Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519)
        return nullptr;
    return key;
}

std::optional<QByteArray> sha256Hex(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        return std::nullopt;
    // Read in 64 KiB chunks, so a large file is hashed without being held in memory whole.
    QByteArray chunk(64 * 1024, Qt::Uninitialized);
    for (;;) {
        const qint64 n = f.read(chunk.data(), chunk.size());
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            break;
        if (EVP_DigestUpdate(ctx.get(), chunk.constData(), std::size_t(n)) != 1)
            return std::nullopt;
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), md, &length) != 1)
        return std::nullopt;
    // toHex gives lowercase hex, two characters per byte, so the 32-byte SHA-256 becomes 64
    // characters.
    return QByteArray(reinterpret_cast<const char*>(md), int(length)).toHex();
}

} // namespace

std::optional<QByteArray> updateManifest(const QString& folder) {
    const QDir root(folder);
    if (!root.exists())
        return std::nullopt;
    std::vector<QByteArray> paths;
    // Hidden and system entries are listed too, so no file in the folder is left out of the
    // manifest.
    QDirIterator it(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info = it.nextFileInfo();
        // A link could make a signed name reach outside the folder.
        if (info.isSymLink())
            return std::nullopt;
        if (info.isDir())
            continue;
        // Anything that is neither a folder nor a regular file fails the whole manifest instead of
        // being skipped.
        if (!info.isFile())
            return std::nullopt;
        const QString relative = root.relativeFilePath(info.filePath());
        if (relative != kUpdateSignatureFile)
            paths.push_back(relative.toUtf8());
    }
    if (paths.empty())
        return std::nullopt;
    // Sorting the UTF-8 paths bytewise makes the manifest independent of the order the iterator
    // yields entries, so signer and verifier build the same bytes from the same files.
    std::sort(paths.begin(), paths.end());
    QByteArray manifest;
    for (const QByteArray& path : paths) {
        const auto digest = sha256Hex(root.filePath(QString::fromUtf8(path)));
        if (!digest)
            return std::nullopt;
        // Each line is the hash, two spaces, the path and a newline; a file sub/a.dll becomes its
        // 64 hex digits followed by "  sub/a.dll\n".
        manifest += *digest + "  " + path + '\n';
    }
    return manifest;
}

std::optional<UpdateKeyPair> generateUpdateKeyPair() {
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1)
        return std::nullopt;
    Pkey key(raw);
    Bio bio(BIO_new(BIO_s_mem()));
    // Written with no cipher, so the private key PEM is unencrypted.
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return std::nullopt;
    char* data = nullptr;
    // The data pointer belongs to the BIO, so it is copied into privatePem before the BIO is freed
    // on return.
    const long n = BIO_get_mem_data(bio.get(), &data);
    UpdateKeyPair pair;
    pair.privatePem = QByteArray(data, int(n));
    // The public key is derived from the PEM just written, so a pair is returned only when that
    // PEM reads back as an Ed25519 key.
    const auto pub = publicKeyOf(pair.privatePem);
    if (!pub)
        return std::nullopt;
    pair.publicKey = *pub;
    return pair;
}

std::optional<QByteArray> publicKeyOf(const QByteArray& privatePem) {
    const Pkey key = readPrivate(privatePem);
    if (!key)
        return std::nullopt;
    QByteArray pub(kEd25519KeySize, '\0');
    std::size_t length = std::size_t(pub.size());
    if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(pub.data()), &length) != 1 ||
        length != std::size_t(kEd25519KeySize))
        return std::nullopt;
    return pub;
}

std::optional<QByteArray> signUpdateManifest(const QByteArray& manifest, const QByteArray& privatePem) {
    const Pkey key = readPrivate(privatePem);
    MdCtx ctx(EVP_MD_CTX_new());
    // Ed25519 takes no separate digest, hence the null digest type; the whole manifest is signed
    // in a single EVP_DigestSign call.
    if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return std::nullopt;
    QByteArray signature(kEd25519SignatureSize, '\0');
    std::size_t length = std::size_t(signature.size());
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       bytes(manifest), std::size_t(manifest.size())) != 1 ||
        length != std::size_t(kEd25519SignatureSize))
        return std::nullopt;
    return signature;
}

bool verifyUpdateManifest(const QByteArray& manifest, const QByteArray& signature,
                          const QByteArray& publicKey) {
    // Lengths are checked before OpenSSL sees the bytes; a key or signature of the wrong length is
    // simply a failed check.
    if (publicKey.size() != kEd25519KeySize || signature.size() != kEd25519SignatureSize)
        return false;
    const Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes(publicKey),
                                               std::size_t(publicKey.size())));
    MdCtx ctx(EVP_MD_CTX_new());
    if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return false;
    return EVP_DigestVerify(ctx.get(), bytes(signature), std::size_t(signature.size()), bytes(manifest),
                            std::size_t(manifest.size())) == 1;
}

bool signUpdateFolder(const QString& folder, const QByteArray& privatePem) {
    const auto manifest = updateManifest(folder);
    if (!manifest)
        return false;
    const auto signature = signUpdateManifest(*manifest, privatePem);
    if (!signature)
        return false;
    QSaveFile f(QDir(folder).filePath(kUpdateSignatureFile));
    // QSaveFile replaces update.sig only on commit, so a failed write leaves any earlier signature
    // unchanged.
    return f.open(QIODevice::WriteOnly) && f.write(*signature) == signature->size() && f.commit();
}

bool Ed25519UpdateVerifier::verify(const QString& folder) const {
    QFile sig(QDir(folder).filePath(kUpdateSignatureFile));
    if (!sig.open(QIODevice::ReadOnly))
        return false;
    // One byte more than a signature is read, so a longer file reaches verifyUpdateManifest at 65
    // bytes and fails its size check instead of being cut to 64.
    const QByteArray signature = sig.read(kEd25519SignatureSize + 1);
    const auto manifest = updateManifest(folder);
    return manifest && verifyUpdateManifest(*manifest, signature, publicKey_);
}

const UpdateVerifier& builtInUpdateVerifier() {
    // Built on first call from the hex of KELCON_UPDATE_KEY and shared by every later call.
    static const Ed25519UpdateVerifier verifier(QByteArray::fromHex(KELCON_UPDATE_KEY));
    return verifier;
}

} // namespace kelcon
