#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace kelcon {

// The file in an update that carries the signature of all the others.
inline const QString kUpdateSignatureFile = QStringLiteral("update.sig");

// What is signed: one line per file of the folder (update.sig left out), in the byte order of
// their paths: the SHA-256 of the file in hexadecimal, two blanks, the path relative to the
// folder. Empty when the folder holds something that cannot be signed (a link, an unreadable
// file) or nothing at all.
std::optional<QByteArray> updateManifest(const QString& folder);

// Ed25519 over OpenSSL's EVP interface. Keys are the 32 raw bytes of the public key and a PEM
// (PKCS #8) private key.
struct UpdateKeyPair {
    QByteArray publicKey;
    QByteArray privatePem;
};
std::optional<UpdateKeyPair> generateUpdateKeyPair();
std::optional<QByteArray> publicKeyOf(const QByteArray& privatePem);
std::optional<QByteArray> signUpdateManifest(const QByteArray& manifest, const QByteArray& privatePem);
bool verifyUpdateManifest(const QByteArray& manifest, const QByteArray& signature,
                          const QByteArray& publicKey);

// Signs the folder: writes update.sig beside its files.
bool signUpdateFolder(const QString& folder, const QByteArray& privatePem);

// Decides whether an unpacked update may be installed.
class UpdateVerifier {
public:
    virtual ~UpdateVerifier() = default;
    virtual bool verify(const QString& folder) const = 0;
};

// Accepts a folder whose update.sig is the Ed25519 signature of its manifest under one key.
class Ed25519UpdateVerifier final : public UpdateVerifier {
public:
    explicit Ed25519UpdateVerifier(QByteArray publicKey) : publicKey_(std::move(publicKey)) {}
    bool verify(const QString& folder) const override;

private:
    QByteArray publicKey_;
};

// The key built into the program (KELCON_UPDATE_KEY at configure time). A build without one
// refuses every update.
const UpdateVerifier& builtInUpdateVerifier();

} // namespace kelcon
