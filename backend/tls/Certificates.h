// The local certificate authority and the server certificate of the local backend.
//
// The CA is ours and local only: clients trust it through the CA file named in their
// configuration, never through the system's trust store.
//
// The first start makes, in `<data dir>/tls` (mode 0700):
//   ca.pem          the CA certificate (clients trust this file)
//   ca-key.pem      the CA's private key (0600)
//   server.pem      the server certificate, issued by the CA for localhost, *.localhost, the
//                   account, secure-token, storage and push socket hosts,
//                   *.db.localhost and 127.0.0.1
//   server-key.pem  the server's private key (0600)
// Later starts reuse them. The server certificate alone is issued again when it is missing, no
// longer matches its key or the CA, lacks a required name, or is within 30 days of expiry. A CA
// that is present but unusable (one of its two files missing or unreadable, key and certificate not
// matching, expired) is an error: it is never silently replaced, since clients may trust it.
//
// Threading: call from one thread; files are not locked against a second backend using the same
// folder at the same time.
#pragma once

#include "backend/datafolder/Files.h"
#include "platform/text/Error.h"

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

namespace vod::backend {

struct TlsFiles {
  std::filesystem::path folder;
  std::filesystem::path caCertificate;
  std::filesystem::path caKey;
  std::filesystem::path serverCertificate;
  std::filesystem::path serverKey;
  bool createdCA = false;
  bool issuedServerCertificate = false;
};

// The DNS names and IP addresses the server certificate covers.
const std::vector<std::string>& serverCertificateDnsNames();
const std::vector<std::string>& serverCertificateIpAddresses();

// Makes or reuses the CA and server certificate under `dataDir` (which must exist). Returns the
// files, or an error of the domain kBackendErrorDomain.
std::variant<TlsFiles, Error> ensureTlsFiles(const std::filesystem::path& dataDir);

} // namespace vod::backend
