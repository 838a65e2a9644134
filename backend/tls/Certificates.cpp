/*
 * Gives the local backend its CA and its server certificate, both with P-256 keys, as PEM files in
 * one folder. ensureTlsFiles is the entry point: it settles the CA first, because the server
 * certificate is signed with the CA key, then keeps the stored server certificate or issues a new
 * one. Both certificates come from makeCertificate, which signs with the issuer's key or, for the
 * CA, with the certificate's own. The two name lists at the end feed both the issuing and the
 * checking, so a changed DNS list makes the next start issue a new server certificate. OpenSSL
 * objects are held in unique_ptr aliases, so an early return frees them.
 */
#include "backend/tls/Certificates.h"

#include <ctime>
#include <memory>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <set>

namespace vod::backend {
namespace {

constexpr long kCaValidityDays = 3650;
constexpr long kServerValidityDays = 397;
// Looked at only when ensureTlsFiles runs: a process started with 31 days left goes on with that
// certificate until it is restarted.
constexpr long kServerRenewalDays = 30;

// The free function is a template argument, so the deleter has no state and the unique_ptr stays
// as small as a raw pointer.
template <typename T, void (*Free)(T*)> struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using BigNumPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

// Frees the stack together with the names in it.
struct NamesDeleter {
  void operator()(GENERAL_NAMES* names) const { GENERAL_NAMES_free(names); }
};
using NamesPtr = std::unique_ptr<GENERAL_NAMES, NamesDeleter>;

// Null when OpenSSL cannot make the key; callers check for that.
KeyPtr generateKey() {
  return KeyPtr(EVP_EC_gen("P-256"));
}

// Two digits come out per byte, so 4 bytes give 8 digits; the result is empty when the random
// generator fails.
std::string randomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) return {};
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  // Reading the bytes as unsigned keeps both indexes within 0 to 15: 0xa7 gives 10 and 7, so "a7".
  // A negative char would index before the table.
  for (unsigned char c : raw) {
    hex.push_back(kDigits[c >> 4]);
    hex.push_back(kDigits[c & 15]);
  }
  return hex;
}

// `value` is in OpenSSL's configuration syntax. X509_add_ext stores a copy, so the local extension
// is still ours to free, and -1 appends it after those already there. `ctx` supplies the
// certificates that "hash" and "keyid" values are worked out from.
bool addExtension(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
  ExtensionPtr extension(X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str()));
  return extension && X509_add_ext(cert, extension.get(), -1) == 1;
}

std::string subjectAltNameValue() {
  std::string value;
  for (const std::string& name : serverCertificateDnsNames())
    value += (value.empty() ? "" : ",") + ("DNS:" + name);
  for (const std::string& ip : serverCertificateIpAddresses()) value += ",IP:" + ip;
  return value;
}

// Makes a certificate for `key` named `commonName`, signed by `issuerKey` (and issued by
// `issuer`, or self-signed when null).
CertPtr makeCertificate(EVP_PKEY* key, const std::string& commonName, bool isCA, long validityDays,
                        X509* issuer, EVP_PKEY* issuerKey) {
  CertPtr cert(X509_new());
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  if (!cert || X509_set_version(cert.get(), 2) != 1) return nullptr;

  // A random serial lets the same CA issue again without keeping a counter. With 127 bits the
  // number fits in 16 bytes and its sign bit stays clear.
  BigNumPtr serial(BN_new());
  if (!serial || BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    return nullptr;
  }
  // Validity starts an hour in the past, so a client whose clock runs up to an hour behind still
  // accepts a new certificate. The end is counted in days from the current time.
  if (X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) == nullptr ||
      X509_time_adj_ex(X509_getm_notAfter(cert.get()), static_cast<int>(validityDays), 0, nullptr) ==
          nullptr ||
      X509_set_pubkey(cert.get(), key) != 1) {
    return nullptr;
  }

  // This pointer belongs to the certificate: the entries are added in place, and it must not be
  // freed.
  X509_NAME* subject = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>("vod local backend"), -1, -1,
                                 0) != 1 ||
      X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1,
                                 0) != 1) {
    return nullptr;
  }
  // A self-signed certificate is its own issuer, so its subject has to be complete before it is
  // copied into the issuer name below.
  X509* issuerCert = issuer != nullptr ? issuer : cert.get();
  if (X509_set_issuer_name(cert.get(), X509_get_subject_name(issuerCert)) != 1) return nullptr;

  X509V3_CTX ctx;
  // No configuration database is attached, so extension values must be complete in themselves and
  // cannot refer to configuration sections.
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuerCert, cert.get(), nullptr, nullptr, 0);
  bool ok = true;
  if (isCA) {
    // The subject key identifier must come before the authority one: for the self-signed CA,
    // "keyid:always" reads the identifier just added to this same certificate. With pathlen:0 the
    // CA can sign server certificates but no further CAs.
    ok = addExtension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE,pathlen:0") &&
         addExtension(cert.get(), &ctx, NID_key_usage, "critical,keyCertSign,cRLSign") &&
         addExtension(cert.get(), &ctx, NID_subject_key_identifier, "hash") &&
         addExtension(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always");
  } else {
    // An EC key signs the handshake and does not encrypt key material, so digitalSignature is
    // enough. Clients match the host against the alternative names, which makes the last extension
    // the one that decides where this certificate is accepted.
    ok = addExtension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE") &&
         addExtension(cert.get(), &ctx, NID_key_usage, "critical,digitalSignature") &&
         addExtension(cert.get(), &ctx, NID_ext_key_usage, "serverAuth") &&
         addExtension(cert.get(), &ctx, NID_subject_key_identifier, "hash") &&
         addExtension(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always") &&
         addExtension(cert.get(), &ctx, NID_subject_alt_name, subjectAltNameValue());
  }
  // Signing comes last because the signature covers the fields and extensions set above; a later
  // change would invalidate it. X509_sign returns the signature's size, with 0 for failure.
  if (!ok || X509_sign(cert.get(), issuerKey, EVP_sha256()) == 0) return nullptr;
  return cert;
}

std::string toPem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return {};
  char* data = nullptr;
  // `data` points into the BIO's own buffer, so the text is copied out before the BIO is freed.
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

std::string toPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // The null cipher writes the key unencrypted, so its protection on disk rests on the file mode
  // given when it is written.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) return {};
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  std::string pem(data, static_cast<size_t>(size));
  // Clears the BIO's copy of the key text before that memory is released; it has to follow the
  // copy into `pem`.
  OPENSSL_cleanse(data, static_cast<size_t>(size));
  return pem;
}

CertPtr readCertificate(const std::filesystem::path& path) {
  std::optional<std::string> pem = readSmallFile(path);
  if (!pem) return nullptr;
  // The BIO reads the string in place without copying it, so `pem` has to outlive the parsing.
  BioPtr bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
  return CertPtr(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

KeyPtr readKey(const std::filesystem::path& path) {
  std::optional<std::string> pem = readSmallFile(path);
  if (!pem) return nullptr;
  BioPtr bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
  KeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  // Must come after parsing, since the BIO reads directly from this string. The parsed key holds
  // its own data and is unaffected.
  OPENSSL_cleanse(pem->data(), pem->size());
  return key;
}

// With 30 days the limit is 2,592,000 seconds from now; with 0 the question is whether the
// certificate has already expired. X509_cmp_time returns -1 for an end at or before the limit and
// 0 for a time it cannot read, so an unreadable end date counts as expiring.
bool expiresWithin(X509* cert, long days) {
  time_t limit = std::time(nullptr) + days * 24 * 3600;
  return X509_cmp_time(X509_get0_notAfter(cert), &limit) <= 0;
}

// True when the certificate's alternative names are exactly the required ones.
bool hasRequiredNames(X509* cert) {
  // Returns a decoded copy that we own, or null when the extension is absent or cannot be decoded.
  NamesPtr names(static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  if (!names) return false;
  std::set<std::string> dns, ips;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    if (name->type == GEN_DNS) {
      const ASN1_IA5STRING* text = name->d.dNSName;
      // The length is taken from the ASN.1 string, so an embedded zero byte stays part of the name
      // and cannot make it look like a shorter one.
      dns.emplace(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                  static_cast<size_t>(ASN1_STRING_length(text)));
    }
  }
  for (const std::string& ip : serverCertificateIpAddresses()) {
    if (X509_check_ip_asc(cert, ip.c_str(), 0) != 1) return false;
  }
  const auto& required = serverCertificateDnsNames();
  // Comparing sets ignores order and repeats, but an extra DNS name fails just as a missing one
  // does. Addresses are checked above for presence only.
  return dns == std::set<std::string>(required.begin(), required.end());
}

// True when the stored server certificate can be served as it is.
bool serverCertificateUsable(const TlsFiles& files, X509* ca) {
  CertPtr cert = readCertificate(files.serverCertificate);
  KeyPtr key = readKey(files.serverKey);
  if (!cert || !key) return false;
  // Borrowed from the CA certificate, so it is not freed here.
  EVP_PKEY* caKey = X509_get0_pubkey(ca);
  // The key check catches a new key stored beside an old certificate. X509_verify tests only the
  // signature, while X509_check_issued compares the issuer's name and identifiers, so both are
  // needed to tie the certificate to this CA.
  return X509_check_private_key(cert.get(), key.get()) == 1 && caKey != nullptr &&
         X509_verify(cert.get(), caKey) == 1 && X509_check_issued(ca, cert.get()) == X509_V_OK &&
         hasRequiredNames(cert.get()) && !expiresWithin(cert.get(), kServerRenewalDays);
}

} // namespace

const std::vector<std::string>& serverCertificateDnsNames() {
  // Wildcards cover one label only, and common TLS clients refuse a wildcard directly under a
  // top-level name; database hosts therefore live under "db.localhost" ("<namespace>.db.localhost"),
  // and the account, secure-token, storage, push socket and measurement hosts are named one by one.
  static const std::vector<std::string> names = {"localhost",
                                                 "*.localhost",
                                                 "*.db.localhost",
                                                 "accounts.localhost",
                                                 "securetoken.localhost",
                                                 "storage.localhost",
                                                 "pushsocket.localhost",
                                                 "measurement.localhost"};
  return names;
}

const std::vector<std::string>& serverCertificateIpAddresses() {
  static const std::vector<std::string> addresses = {"127.0.0.1"};
  return addresses;
}

std::variant<TlsFiles, Error> ensureTlsFiles(const std::filesystem::path& dataDir) {
  TlsFiles files;
  files.folder = dataDir / "tls";
  files.caCertificate = files.folder / "ca.pem";
  files.caKey = files.folder / "ca-key.pem";
  files.serverCertificate = files.folder / "server.pem";
  files.serverKey = files.folder / "server-key.pem";
  if (OptionalError error = ensurePrivateDirectory(files.folder, 0700)) return *error;

  CertPtr ca;
  KeyPtr caKey;
  std::error_code ec;
  if (std::filesystem::exists(files.caCertificate, ec)) {
    // Clients may trust this CA already: use it or stop, never replace it.
    ca = readCertificate(files.caCertificate);
    caKey = readKey(files.caKey);
    if (!ca || !caKey) {
      return backendError("The local CA in " + files.folder.string() +
                          " cannot be read; remove that folder to make a new CA.");
    }
    if (X509_check_private_key(ca.get(), caKey.get()) != 1) {
      return backendError("The local CA key in " + files.folder.string() +
                          " does not match its certificate; remove that folder to make a new CA.");
    }
    std::filesystem::permissions(
        files.caKey, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, ec);
    if (expiresWithin(ca.get(), 0)) {
      return backendError("The local CA in " + files.folder.string() +
                          " has expired; remove that folder to make a new CA.");
    }
  } else {
    // No certificate means no client can trust this CA yet; a key left by an interrupted first
    // start is replaced. The certificate is written last and marks the CA complete.
    caKey = generateKey();
    if (!caKey) return backendError("Cannot generate the local CA key.");
    // The random suffix gives a replacement CA a different name, such as "Local Backend CA
    // 3fa91c07", so the two can be told apart in a client's list. A null issuer with the CA's own
    // key makes it self-signed.
    ca = makeCertificate(caKey.get(), "Local Backend CA " + randomHex(4), true, kCaValidityDays, nullptr,
                         caKey.get());
    if (!ca) return backendError("Cannot make the local CA certificate.");
    if (OptionalError error = writeFileAtomically(files.caKey, toPem(caKey.get()), 0600)) return *error;
    if (OptionalError error = writeFileAtomically(files.caCertificate, toPem(ca.get()), 0644)) return *error;
    files.createdCA = true;
  }

  // After a new CA the check is skipped, since a server certificate already in the folder was
  // signed by some other key.
  if (!files.createdCA && serverCertificateUsable(files, ca.get())) {
    std::filesystem::permissions(
        files.serverKey, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, ec);
  } else {
    KeyPtr key = generateKey();
    if (!key) return backendError("Cannot generate the server key.");
    CertPtr cert = makeCertificate(key.get(), "localhost", false, kServerValidityDays, ca.get(), caKey.get());
    if (!cert) return backendError("Cannot make the server certificate.");
    // If a run stops between these two writes, the new key sits beside the old certificate or
    // none; serverCertificateUsable rejects that at the next start and a fresh pair is made.
    if (OptionalError error = writeFileAtomically(files.serverKey, toPem(key.get()), 0600)) return *error;
    if (OptionalError error = writeFileAtomically(files.serverCertificate, toPem(cert.get()), 0644)) {
      return *error;
    }
    files.issuedServerCertificate = true;
  }
  return files;
}

} // namespace vod::backend
