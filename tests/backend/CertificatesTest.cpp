/*
 * Runs ensureTlsFiles on temporary folders and checks what it leaves under "tls": file modes, file
 * contents, and whether OpenSSL accepts the server certificate under the CA. The helpers read a
 * file as raw text for byte comparison or parse it as a certificate, which verifyFor then puts
 * through a TLS server check. Later tests make one good folder, disturb a file in it, call
 * ensureTlsFiles again and compare the flags and bytes with the first run. The result is a variant
 * of TlsFiles or Error, so a test asserts the alternative before it uses std::get.
 */
#include "backend/tls/Certificates.h"

#include "tests/backend/BackendFixture.h"

#include <fstream>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sstream>
#include <sys/stat.h>

namespace vod::backend::testing {
namespace {

// A file that cannot be opened yields an empty string, not a failure. Binary mode keeps the bytes
// unchanged, so two reads can be compared exactly.
std::string readPemFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The mask drops the file type but keeps the setuid, setgid and sticky bits, so a comparison with
// 0700 also requires those to be clear. If stat fails, the zeroed struct makes the result 0 after
// the recorded failure. Symlinks are followed.
mode_t modeOf(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

struct X509Deleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
using CertPtr = std::unique_ptr<X509, X509Deleter>;

// Gives null when the text holds no parseable PEM certificate, so callers assert the pointer
// before they use it.
CertPtr loadCertificate(const std::filesystem::path& path) {
  std::string pem = readPemFile(path);
  // The memory BIO reads straight from `pem` without copying, so the string has to outlive it; the
  // BIO is freed before the function returns.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  CertPtr cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return cert;
}

// Verifies `cert` against `ca` as the only trust anchor, for `host` (or an IP address). Returns the
// X509_V_* result.
int verifyFor(X509* cert, X509* ca, const std::string& host, bool isIp = false) {
  X509_STORE* store = X509_STORE_new();
  // The store takes its own reference, so the caller still owns `ca` and the store can be freed
  // here.
  X509_STORE_add_cert(store, ca);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  // The null argument is the list of untrusted intermediates. With none given, `cert` has to be
  // issued directly by `ca` to pass.
  X509_STORE_CTX_init(ctx, store, cert, nullptr);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  // Names and addresses are matched by separate settings and fail with separate codes: hostname
  // mismatch for one, IP address mismatch for the other.
  if (isIp) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  }
  // The return value is not needed because the context keeps the specific error, which has to be
  // read before the context is freed.
  X509_verify_cert(ctx);
  int result = X509_STORE_CTX_get_error(ctx);
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  return result;
}

// GoogleTest builds a new fixture object for each test, so no test sees files left by another.
class CertificatesTest : public ::testing::Test {
 protected:
  TempDir temp_;
};

TEST_F(CertificatesTest, FirstStartMakesCaAndServerCertificateWithPrivateKeys) {
  auto result = ensureTlsFiles(temp_.path());
  ASSERT_TRUE(std::holds_alternative<TlsFiles>(result));
  const TlsFiles& files = std::get<TlsFiles>(result);
  EXPECT_TRUE(files.createdCA);
  EXPECT_TRUE(files.issuedServerCertificate);
  EXPECT_EQ(files.folder, temp_.path() / "tls");
  EXPECT_EQ(modeOf(files.folder), 0700u);
  EXPECT_EQ(modeOf(files.caKey), 0600u);
  EXPECT_EQ(modeOf(files.serverKey), 0600u);
  EXPECT_EQ(modeOf(files.caCertificate), 0644u);
  EXPECT_EQ(modeOf(files.serverCertificate), 0644u);
  // The bare substring fits both the generic PEM header and the ones that name an algorithm before
  // "PRIVATE KEY".
  EXPECT_NE(readPemFile(files.caKey).find("PRIVATE KEY"), std::string::npos);

  CertPtr ca = loadCertificate(files.caCertificate);
  ASSERT_TRUE(ca);
  // The exact value matters: 1 means a version 3 certificate whose basic constraints mark it as a
  // CA, while other nonzero values stand for weaker evidence. The server certificate below has to
  // give 0.
  EXPECT_EQ(X509_check_ca(ca.get()), 1);
  EXPECT_TRUE(X509_get_key_usage(ca.get()) & KU_KEY_CERT_SIGN);
  CertPtr server = loadCertificate(files.serverCertificate);
  ASSERT_TRUE(server);
  EXPECT_EQ(X509_check_ca(server.get()), 0);
}

TEST_F(CertificatesTest, ServerCertificateVerifiesAgainstTheCaForLocalNames) {
  auto result = ensureTlsFiles(temp_.path());
  ASSERT_TRUE(std::holds_alternative<TlsFiles>(result));
  const TlsFiles& files = std::get<TlsFiles>(result);
  CertPtr ca = loadCertificate(files.caCertificate);
  CertPtr server = loadCertificate(files.serverCertificate);
  ASSERT_TRUE(ca && server);

  // One label below db.localhost is accepted and two are not: "other-namespace.db.localhost"
  // passes, "a.b.db.localhost" fails. "localhost.example.com" guards against matching on a prefix.
  struct Case {
    std::string host;
    bool isIp;
    int expected;
  } cases[] = {
      {"localhost", false, X509_V_OK},
      {"vod-local.db.localhost", false, X509_V_OK},
      {"other-namespace.db.localhost", false, X509_V_OK},
      {"accounts.localhost", false, X509_V_OK},
      {"securetoken.localhost", false, X509_V_OK},
      {"storage.localhost", false, X509_V_OK},
      {"127.0.0.1", true, X509_V_OK},
      {"example.com", false, X509_V_ERR_HOSTNAME_MISMATCH},
      {"localhost.example.com", false, X509_V_ERR_HOSTNAME_MISMATCH},
      {"a.b.db.localhost", false, X509_V_ERR_HOSTNAME_MISMATCH},
      {"10.0.0.1", true, X509_V_ERR_IP_ADDRESS_MISMATCH},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(verifyFor(server.get(), ca.get(), c.host, c.isIp), c.expected) << c.host;
  }

  // A different CA does not vouch for it.
  TempDir other;
  auto otherResult = ensureTlsFiles(other.path());
  ASSERT_TRUE(std::holds_alternative<TlsFiles>(otherResult));
  CertPtr otherCa = loadCertificate(std::get<TlsFiles>(otherResult).caCertificate);
  // "localhost" passed under the right CA above, so a failure here comes from the chain and not
  // from the name. The exact code is left open.
  EXPECT_NE(verifyFor(server.get(), otherCa.get(), "localhost"), X509_V_OK);
}

TEST_F(CertificatesTest, SecondStartReusesEverything) {
  auto first = ensureTlsFiles(temp_.path());
  ASSERT_TRUE(std::holds_alternative<TlsFiles>(first));
  const TlsFiles& files = std::get<TlsFiles>(first);
  // The contents are captured before the second call because the paths stay the same, and a
  // rewrite would otherwise go unseen.
  std::string ca = readPemFile(files.caCertificate), caKey = readPemFile(files.caKey);
  std::string server = readPemFile(files.serverCertificate), serverKey = readPemFile(files.serverKey);

  auto second = ensureTlsFiles(temp_.path());
  ASSERT_TRUE(std::holds_alternative<TlsFiles>(second));
  EXPECT_FALSE(std::get<TlsFiles>(second).createdCA);
  EXPECT_FALSE(std::get<TlsFiles>(second).issuedServerCertificate);
  EXPECT_EQ(readPemFile(files.caCertificate), ca);
  EXPECT_EQ(readPemFile(files.caKey), caKey);
  EXPECT_EQ(readPemFile(files.serverCertificate), server);
  EXPECT_EQ(readPemFile(files.serverKey), serverKey);
}

TEST_F(CertificatesTest, MissingOrForeignServerCertificateIsIssuedAgainUnderTheSameCa) {
  auto first = ensureTlsFiles(temp_.path());
  ASSERT_TRUE(std::holds_alternative<TlsFiles>(first));
  const TlsFiles files = std::get<TlsFiles>(first);
  std::string ca = readPemFile(files.caCertificate);

  // Only the certificate goes; its key stays in place.
  std::filesystem::remove(files.serverCertificate);
  auto second = ensureTlsFiles(temp_.path());
  ASSERT_TRUE(std::holds_alternative<TlsFiles>(second));
  EXPECT_TRUE(std::get<TlsFiles>(second).issuedServerCertificate);
  EXPECT_EQ(readPemFile(files.caCertificate), ca);

  // A server certificate issued by another CA is replaced.
  TempDir other;
  auto otherFiles = ensureTlsFiles(other.path());
  ASSERT_TRUE(std::holds_alternative<TlsFiles>(otherFiles));
  // Certificate and key are copied together so that they match each other, which leaves the issuer
  // as the only thing wrong.
  std::filesystem::copy_file(std::get<TlsFiles>(otherFiles).serverCertificate, files.serverCertificate,
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(std::get<TlsFiles>(otherFiles).serverKey, files.serverKey,
                             std::filesystem::copy_options::overwrite_existing);
  auto third = ensureTlsFiles(temp_.path());
  ASSERT_TRUE(std::holds_alternative<TlsFiles>(third));
  EXPECT_TRUE(std::get<TlsFiles>(third).issuedServerCertificate);
  EXPECT_EQ(readPemFile(files.caCertificate), ca);
  CertPtr caCert = loadCertificate(files.caCertificate);
  CertPtr server = loadCertificate(files.serverCertificate);
  EXPECT_EQ(verifyFor(server.get(), caCert.get(), "localhost"), X509_V_OK);
  EXPECT_EQ(modeOf(files.serverKey), 0600u);
}

TEST_F(CertificatesTest, UnusableCaIsReportedAndLeftAlone) {
  auto first = ensureTlsFiles(temp_.path());
  ASSERT_TRUE(std::holds_alternative<TlsFiles>(first));
  const TlsFiles files = std::get<TlsFiles>(first);

  // A key that does not match the certificate.
  TempDir other;
  ASSERT_TRUE(std::holds_alternative<TlsFiles>(ensureTlsFiles(other.path())));
  std::string foreignKey = readPemFile(other.path() / "tls" / "ca-key.pem");
  std::string ownKey = readPemFile(files.caKey);
  { std::ofstream(files.caKey, std::ios::binary | std::ios::trunc) << foreignKey; }
  // The foreign key is well formed, so the error has to come from comparing it with the
  // certificate. The file must keep the foreign bytes afterwards: a CA that clients may already
  // trust is not silently regenerated.
  auto mismatched = ensureTlsFiles(temp_.path());
  ASSERT_TRUE(std::holds_alternative<Error>(mismatched));
  EXPECT_EQ(std::get<Error>(mismatched).domain, kBackendErrorDomain);
  EXPECT_EQ(readPemFile(files.caKey), foreignKey);

  // A missing key.
  std::filesystem::remove(files.caKey);
  std::string ca = readPemFile(files.caCertificate);
  EXPECT_TRUE(std::holds_alternative<Error>(ensureTlsFiles(temp_.path())));
  EXPECT_EQ(readPemFile(files.caCertificate), ca);
  // No new key may appear, since it could not match the certificate that is still there.
  EXPECT_FALSE(std::filesystem::exists(files.caKey));

  // A corrupt certificate.
  { std::ofstream(files.caKey, std::ios::binary) << ownKey; }
  { std::ofstream(files.caCertificate, std::ios::binary | std::ios::trunc) << "not a certificate"; }
  // The original key was put back first, so the certificate is the only unusable file in this
  // step.
  EXPECT_TRUE(std::holds_alternative<Error>(ensureTlsFiles(temp_.path())));
  EXPECT_EQ(readPemFile(files.caCertificate), "not a certificate");
}

// The reverse of the missing key case: a key with no CA certificate beside it is replaced, whereas
// a certificate without its key is an error.
TEST_F(CertificatesTest, KeyLeftByAnInterruptedFirstStartIsReplaced) {
  std::filesystem::create_directory(temp_.path() / "tls");
  { std::ofstream(temp_.path() / "tls" / "ca-key.pem") << "half-written"; }
  auto result = ensureTlsFiles(temp_.path());
  ASSERT_TRUE(std::holds_alternative<TlsFiles>(result));
  EXPECT_TRUE(std::get<TlsFiles>(result).createdCA);
  EXPECT_NE(readPemFile(temp_.path() / "tls" / "ca-key.pem"), "half-written");
}

TEST_F(CertificatesTest, WideFolderModeIsTightenedAndSymlinkRefused) {
  std::filesystem::create_directory(temp_.path() / "tls");
  // Set explicitly because the umask can narrow the mode that create_directory gives.
  std::filesystem::permissions(temp_.path() / "tls", std::filesystem::perms::all);
  ASSERT_TRUE(std::holds_alternative<TlsFiles>(ensureTlsFiles(temp_.path())));
  EXPECT_EQ(modeOf(temp_.path() / "tls"), 0700u);

  TempDir other;
  std::filesystem::create_directory(other.path() / "elsewhere");
  std::filesystem::create_directory_symlink(other.path() / "elsewhere", other.path() / "tls");
  EXPECT_TRUE(std::holds_alternative<Error>(ensureTlsFiles(other.path())));
  // An empty target shows that nothing was written through the link before the refusal.
  EXPECT_TRUE(std::filesystem::is_empty(other.path() / "elsewhere"));
}

} // namespace
} // namespace vod::backend::testing
