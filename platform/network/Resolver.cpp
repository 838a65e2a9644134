/*
 * Turns a host name into numeric address strings, in the order in which SocketStream tries them.
 * Loopback names and numeric addresses are answered directly; other names go to getaddrinfo, whose
 * failure codes become the error codes. The asynchronous form runs the same function on a global
 * queue.
 */
#include "platform/network/Resolver.h"

#include "platform/text/Strings.h"
#include "platform/threads/DispatchQueue.h"

#include <algorithm>
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

namespace vod {

bool isLoopbackHostName(std::string_view host) {
  std::string lower = toLower(host);
  // Drops one trailing dot, so "LOCALHOST." matches while "localhost.." does not.
  if (!lower.empty() && lower.back() == '.') lower.pop_back();
  return lower == "localhost" || endsWith(lower, ".localhost");
}

bool isNumericHost(std::string_view host) {
  std::string text(host);
  in_addr v4;
  in6_addr v6;
  // inet_pton needs a terminated string, hence the copy. It wants four decimal parts for IPv4, so
  // "127.1" is not numeric here.
  return inet_pton(AF_INET, text.c_str(), &v4) == 1 || inet_pton(AF_INET6, text.c_str(), &v6) == 1;
}

Result<std::vector<std::string>> resolveHost(std::string_view host) {
  if (host.empty()) {
    return Result<std::vector<std::string>>(Error(
        kResolverErrorDomain, EAI_NONAME, Dictionary{{kLocalizedDescriptionKey, "No host name given."}}));
  }
  if (isLoopbackHostName(host))
    return Result<std::vector<std::string>>(std::vector<std::string>{"127.0.0.1", "::1"});
  if (isNumericHost(host))
    return Result<std::vector<std::string>>(std::vector<std::string>{std::string(host)});

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // Leaves out address families for which this machine has no configured address.
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* list = nullptr;
  std::string name(host);
  int rc = getaddrinfo(name.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    return Result<std::vector<std::string>>(
        Error(kResolverErrorDomain, rc,
              Dictionary{{kLocalizedDescriptionKey,
                          "Cannot resolve " + name + ": " + std::string(gai_strerror(rc))}}));
  }
  std::vector<std::string> v4;
  std::vector<std::string> v6;
  for (addrinfo* entry = list; entry; entry = entry->ai_next) {
    char text[INET6_ADDRSTRLEN] = {0};
    if (entry->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(entry->ai_addr)->sin_addr, text, sizeof text);
      // The linear search drops duplicates while keeping the resolver's order within the family.
      if (std::find(v4.begin(), v4.end(), text) == v4.end()) v4.emplace_back(text);
    } else if (entry->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(entry->ai_addr)->sin6_addr, text, sizeof text);
      if (std::find(v6.begin(), v6.end(), text) == v6.end()) v6.emplace_back(text);
    }
  }
  freeaddrinfo(list);
  // IPv4 results [a, b] and IPv6 results [c] become [a, b, c].
  v4.insert(v4.end(), v6.begin(), v6.end());
  if (v4.empty()) {
    return Result<std::vector<std::string>>(Error(
        kResolverErrorDomain, EAI_NONAME, Dictionary{{kLocalizedDescriptionKey, "No address for " + name}}));
  }
  return Result<std::vector<std::string>>(std::move(v4));
}

void resolveHostAsync(std::string host, std::function<void(Result<std::vector<std::string>>)> completion) {
  // The host and completion move into the block because it outlives this call.
  DispatchQueue::global()->async(
      [host = std::move(host), completion = std::move(completion)] { completion(resolveHost(host)); });
}

} // namespace vod
