// attachTlsToSocket: a TLS session reading and writing a connected socket, whose writes never
// raise SIGPIPE.
//
// OpenSSL's own socket writer calls write(), and a write to a socket whose peer has closed ends the
// process with SIGPIPE unless the whole process ignores it (a library must not decide that). Here
// writes go through send() with MSG_NOSIGNAL and fail with EPIPE instead; reads use the library's
// plain socket reader. The socket stays open when the session is freed.
#pragma once

struct ssl_st;

namespace vod {

// False when OpenSSL cannot make the two halves (out of memory).
bool attachTlsToSocket(ssl_st* ssl, int fd);

} // namespace vod
